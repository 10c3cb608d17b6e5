// The configuration line tools shared by the control file and mail authority file readers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "filesys/dos_file.h"

namespace boxmend::config {

// Physical lines read so far from the configuration file being read (reset to 0 when a
// configuration file is opened).
extern std::int32_t ConfigLineNumber;

// Reads a configuration text file through a buffer, one physical line at a time.
class ConfigFile {
 public:
  explicit ConfigFile(filesys::DosFile file);
  // The next physical line without its line end; false at the end of the file (a Ctrl-Z
  // byte ends the file). Raises ConfigLineNumber.
  bool ReadPhysicalLine(std::string& line);
  bool AtEnd();
  // Back to the start of the file.
  void Rewind();

 private:
  filesys::DosFile file_;
  std::string buffer_;
  std::size_t next_ = 0;
  bool ended_ = false;
};

// The next meaningful line: comments and blank lines skipped, tabs made blanks, trimmed;
// a disabled "; POP3 " mailbox line whose first field holds "@" comes back unchanged.
// Empty at the end of the file.
std::string ReadConfigLine(ConfigFile& file);

// The n-th blank-separated field of text (runs of blanks count as one; fewer than n fields
// give the whole normalised text; n of 1 or less gives the first field).
std::string GetField(std::string_view text, int n);

// In network mode, path without its drive prefix (the part after the first ':');
// otherwise path unchanged.
std::string StripDrive(std::string_view path);

// Blanks removed at both ends.
std::string TrimBlanks(std::string_view text);

}  // namespace boxmend::config
