// The command-line parser on arbitrary command tails: it ends normally or with RunEnd.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/run_end.h"
#include "base/run_options.h"
#include "driver/command_line.h"
#include "driver/run_sequence.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace boxmend;
  fuzzing::ScratchDrive();
  fuzzing::QuietConsole();
  const std::string tail(reinterpret_cast<const char*>(data), size);
  base::Options = base::RunOptions{};
  try {
    driver::ParseCommandLine(tail);
    driver::ConfirmOptions(tail);
    driver::ShowActiveOptions();
  } catch (const base::RunEnd& end) {
    // The parser ends a run only with the help or an error of the command line.
    const int code = driver::ExitCodeOf(end.reason);
    if (code != 0 && code != 1) __builtin_trap();
  }
  if (base::Options.Debug && !base::Options.Verbose) __builtin_trap();
  return 0;
}
