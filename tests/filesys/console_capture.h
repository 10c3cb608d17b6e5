// Test helper: console lines captured with chosen verbose and debug flags, restored after.
#pragma once

#include <string>

#include "driver/console.h"
#include "driver/run_options.h"

namespace boxmend::testing {

class ConsoleCapture {
 public:
  explicit ConsoleCapture(bool verbose = true, bool debug = true) : saved_(driver::Options) {
    driver::Options.Verbose = verbose;
    driver::Options.Debug = debug;
    driver::SetConsoleCapture(&text_);
  }
  ~ConsoleCapture() {
    driver::SetConsoleCapture(nullptr);
    driver::Options = saved_;
  }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // What was printed so far; the capture starts afresh.
  std::string Take() {
    std::string taken;
    taken.swap(text_);
    return taken;
  }

 private:
  driver::RunOptions saved_;
  std::string text_;
};

}  // namespace boxmend::testing
