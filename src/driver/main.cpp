// The program entry: the options of the Linux form that take a value are taken out first;
// the other arguments joined with single blanks make the DOS command tail.
#include <string>
#include <vector>

#include "driver/host_options.h"
#include "driver/run_sequence.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const boxmend::driver::SplitArguments split = boxmend::driver::SplitHostOptions(arguments);
  return boxmend::driver::RunBoxMend(split.command_tail, split.host);
}
