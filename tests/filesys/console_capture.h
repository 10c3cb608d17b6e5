// Test helper: console lines captured with chosen verbose and debug flags, restored after.
#pragma once

#include <string>

#include "base/console.h"
#include "base/run_options.h"

namespace boxmend::testing {

class ConsoleCapture {
 public:
  explicit ConsoleCapture(bool verbose = true, bool debug = true) : saved_(base::Options) {
    base::Options.Verbose = verbose;
    base::Options.Debug = debug;
    base::SetConsoleCapture(&text_);
  }
  ~ConsoleCapture() {
    base::SetConsoleCapture(nullptr);
    base::Options = saved_;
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
  base::RunOptions saved_;
  std::string text_;
};

}  // namespace boxmend::testing
