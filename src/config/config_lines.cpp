// Placeholder until this unit is built.
#include "config/config_lines.h"

namespace boxmend::config {
std::int32_t ConfigLineNumber = 0;
ConfigFile::ConfigFile(filesys::DosFile file) : file_(std::move(file)) {}
bool ConfigFile::ReadPhysicalLine(std::string&) { return false; }
bool ConfigFile::AtEnd() { return true; }
void ConfigFile::Rewind() {}
std::string ReadConfigLine(ConfigFile&) { return ""; }
std::string GetField(std::string_view t, int) { return std::string(t); }
std::string StripDrive(std::string_view p) { return std::string(p); }
std::string TrimBlanks(std::string_view t) { return std::string(t); }
}  // namespace boxmend::config
