// The command-line parser on arbitrary command tails: it ends normally or with RunEnd.
#include <cstddef>
#include <cstdint>
#include <string>

#include "driver/command_line.h"
#include "driver/run_end.h"
#include "driver/run_options.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace boxmend;
  fuzzing::ScratchDrive();
  fuzzing::QuietConsole();
  const std::string tail(reinterpret_cast<const char*>(data), size);
  driver::Options = driver::RunOptions{};
  try {
    driver::ParseCommandLine(tail);
    driver::ConfirmOptions(tail);
    driver::ShowActiveOptions();
  } catch (const driver::RunEnd& end) {
    if (end.exit_code != 0 && end.exit_code != 1) __builtin_trap();
  }
  if (driver::Options.Debug && !driver::Options.Verbose) __builtin_trap();
  return 0;
}
