#include "base/progress.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace boxmend::base {
namespace {

// The indicator needs a real terminal on standard error, which only a pseudo-terminal gives:
// the script runs the program on a large mailbox with standard error on one, and again with
// it redirected, and compares what each stream got.
TEST(ProgressTest, OnATerminalOnlyAndNeverInTheReport) {
  if (std::system("python3 -c 'import pty' 2>/dev/null") != 0) GTEST_SKIP() << "no python3";
  const std::string command = std::string("python3 '") + BOXMEND_SOURCE_DIR +
                              "/tests/base/progress_pty.py' '" + BOXMEND_BINARY + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace
}  // namespace boxmend::base
