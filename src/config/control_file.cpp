// Placeholder until this unit is built.
#include "config/control_file.h"

namespace boxmend::config {
std::string ControlFilePath;
std::string MailAuthPath;
void FindControlFile() {}
void ReadControlFile() {}
}  // namespace boxmend::config
