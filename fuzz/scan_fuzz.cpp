// The corruption scan on arbitrary mailbox bytes. The mailbox ends as its folder file with
// no companion left, and a scan that reports no change leaves it byte for byte.
#include <cstddef>
#include <cstdint>
#include <string>

#include "driver/run_end.h"
#include "driver/run_options.h"
#include "fuzz_support.h"
#include "messages/corruption_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace boxmend;
  fuzzing::ScratchDrive();
  fuzzing::QuietConsole();
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  const std::string mailbox(reinterpret_cast<const char*>(data + 1), size - 1);
  driver::Options = driver::RunOptions{};
  driver::Options.FixCorruption = true;
  driver::Options.Verbose = (mode & 0x40) != 0;
  driver::Options.Debug = (mode & 0x80) != 0;
  driver::ResetInternalErrors();
  fuzzing::ClearScratchDir("POP");
  fuzzing::WriteScratch("POP/BOX.FLD", mailbox);
  const bool changed = messages::Scanpop("C:\\POP\\BOX.FLD");
  if (!fuzzing::ScratchExists("POP/BOX.FLD")) __builtin_trap();
  if (fuzzing::ScratchExists("POP/BOX.BSY") || fuzzing::ScratchExists("POP/BOX.BAK")) {
    __builtin_trap();
  }
  if (!changed && fuzzing::ReadScratch("POP/BOX.FLD") != mailbox) __builtin_trap();
  return 0;
}
