// The configuration line tools on arbitrary files and texts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text_helpers.h"
#include "config/config_lines.h"
#include "filesys/dos_file.h"
#include "fuzz_support.h"

// Writes the input to a scratch file, reads it back as configuration lines, and traps if a field
// outgrows its line or the line number ends negative.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace boxmend;
  fuzzing::ScratchDrive();
  fuzzing::QuietConsole();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  fuzzing::WriteScratch("CONFIG.TXT", bytes);
  config::ConfigFile file(filesys::DosFile::Open("C:\\CONFIG.TXT", filesys::DosFile::Access::kRead));
  // This global outlives a single input, so without the reset the final check would depend on
  // earlier inputs.
  config::ConfigLineNumber = 0;
  for (int lines = 0; lines < 100000; ++lines) {
    std::string line = config::ReadConfigLine(file);
    // An empty result ends the reading.
    if (line.empty()) break;
    for (int n = 0; n <= 6; ++n) {
      std::string field = base::GetField(line, n);
      if (field.size() > line.size()) __builtin_trap();
    }
    config::StripDrive(line);
  }
  if (config::ConfigLineNumber < 0) __builtin_trap();
  return 0;
}
