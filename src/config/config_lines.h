// The configuration line tools shared by the control file and mail authority file readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "filesys/dos_file.h"

namespace boxmend::config {

// Physical lines read so far from the configuration file being read by the calling thread
// (reset to 0 when a configuration file is opened: a ConfigFile is made or rewound).
extern thread_local std::int32_t ConfigLineNumber;

// Reads a configuration text file through a buffer, one physical line at a time. A line
// ends at CR (an LF right after it belongs to it), or at an LF alone; a Ctrl-Z byte ends
// the file. Lines may be of any length and hold any bytes, NUL included. Read failures of
// the file throw filesys::DosFailure.
class ConfigFile {
 public:
  static constexpr std::size_t kChunkBytes = 65536;

  // Sets ConfigLineNumber to 0. chunk_bytes (at least 1) is the size of each read.
  explicit ConfigFile(filesys::DosFile file, std::size_t chunk_bytes = kChunkBytes);
  // The next physical line without its line end; false (line emptied) when no line is
  // left. Raises ConfigLineNumber for each line read.
  bool ReadPhysicalLine(std::string& line);
  // True when no physical line is left: the bytes are used up or a Ctrl-Z comes next.
  bool AtEnd();
  // Back to the start of the file; sets ConfigLineNumber to 0.
  void Rewind();
  // Where in the file the next physical line starts (the next byte to be read).
  std::uint64_t Offset() const;
  // Reads again the physical line that starts at offset (an Offset() answer), as
  // ReadPhysicalLine read it, and goes on reading after it; ConfigLineNumber is left as it
  // is. False (line emptied) when no line starts there any more: the offset is at or past
  // the end of the bytes, or a Ctrl-Z is there. The buffer is read again from the file only
  // when it does not hold the offset.
  bool ReadPhysicalLineAt(std::uint64_t offset, std::string& line);

 private:
  // Makes the next byte available; false at the end of the bytes.
  bool Fill();
  // The text of the line that starts at next_, up to its line end, which is passed over.
  void ReadLineText(std::string& line);

  filesys::DosFile file_;
  std::size_t chunk_bytes_;
  std::string buffer_;
  std::size_t next_ = 0;
  bool ended_ = false;
};

// The next meaningful line: comments and blank lines skipped, tabs made blanks, trimmed;
// a disabled "; POP3 " mailbox line whose first field holds "@" comes back unchanged.
// Empty at the end of the file.
std::string ReadConfigLine(ConfigFile& file);

// In network mode, path without its drive prefix (the part after the first ':');
// otherwise path unchanged.
std::string StripDrive(std::string_view path);

}  // namespace boxmend::config
