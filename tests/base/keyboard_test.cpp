#include "base/keyboard.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "test_support.h"

namespace boxmend::base {
namespace {

using testing::RunOnTerminal;
using testing::TerminalRun;

struct KeyCase {
  const char* name;
  std::string keys;
  bool aborted;
};

TEST(EscapeKeyTest, KeyTypedAheadAbortsTheScanOfAMailbox) {
  const std::string mailbox = "From a@b Mon Jan  1 10:00:00 2001\r\nTo: <>\r\n\r\nbody\r\n";
  const KeyCase cases[] = {
      {"Escape typed ahead", "\x1b", true},
      {"another key is ignored", "x", false},
      {"no key", "", false},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDrive drive;
    drive.write("MAVO.CTL", "MAIL_AUTH C:\\AUTH.TXT\r\n");
    drive.write("AUTH.TXT", "POP3 john@example.org secret x C:\\POP\\JOHN\r\n");
    drive.write("POP/JOHN.FLD", mailbox);
    const TerminalRun run = RunOnTerminal(drive.root(), {"0", "/F"}, c.keys);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(run.output.find("*** User pressed Escape key -- aborting this mailbox.") !=
                  std::string::npos,
              c.aborted)
        << run.output;
    EXPECT_EQ(drive.read("POP/JOHN.FLD") == mailbox, c.aborted);
    EXPECT_FALSE(drive.exists("POP/JOHN.BSY"));
    EXPECT_FALSE(drive.exists("POP/JOHN.BAK"));
    EXPECT_TRUE(run.mode_restored);
  }
}

// An Escape waiting when the scan of a mailbox starts stops it after its first line, before
// any warning of a later line; the first poll of each mailbox is not put off by a poll at
// the mailbox before it, so two Escapes stop two mailboxes scanned one right after the other.
TEST(EscapeKeyTest, WaitingEscapeStopsEachMailboxAfterItsFirstLine) {
  const std::string mailbox =
      "From a@b Mon Jan  1 10:00:00 2001\r\nFrom: <a@b>\r\nTo: <j@x>\r\nTo: <j@x>\r\n\r\n"
      "body\r\n";
  testing::TempDrive drive;
  drive.write("MAVO.CTL", "MAIL_AUTH C:\\AUTH.TXT\r\n");
  drive.write("AUTH.TXT", "POP3 ann@example.org secret x C:\\POP\\ANN\r\n"
                          "POP3 bob@example.org secret x C:\\POP\\BOB\r\n");
  drive.write("POP/ANN.FLD", mailbox);
  drive.write("POP/BOB.FLD", mailbox);
  const TerminalRun run = RunOnTerminal(drive.root(), {"0", "/F"}, "\x1b\x1b");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  const std::string abort_line = "*** User pressed Escape key -- aborting this mailbox.";
  const std::size_t first = run.output.find(abort_line);
  ASSERT_NE(first, std::string::npos) << run.output;
  EXPECT_NE(run.output.find(abort_line, first + 1), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Warning"), std::string::npos) << run.output;
  EXPECT_EQ(drive.read("POP/ANN.FLD"), mailbox);
  EXPECT_EQ(drive.read("POP/BOB.FLD"), mailbox);
  EXPECT_TRUE(run.mode_restored);
}

bool KeyMode(int master) {
  struct termios mode {};
  return ::tcgetattr(master, &mode) == 0 && (mode.c_lflag & (ICANON | ECHO)) == 0;
}

// Ended by a signal in the middle of a scan, the program leaves the terminal as it found it.
TEST(EscapeKeyTest, SignalPutsTheTerminalBack) {
  testing::TempDrive drive;
  drive.write("MAVO.CTL", "MAIL_AUTH C:\\AUTH.TXT\r\n");
  drive.write("AUTH.TXT", "POP3 john@example.org secret x C:\\POP\\JOHN\r\n");
  std::string mailbox;
  while (mailbox.size() < (64u << 20)) {
    mailbox += "From a@b Mon Jan  1 10:00:00 2001\r\nSubject: s\r\n\r\nbody line\r\n";
  }
  drive.write("POP/JOHN.FLD", mailbox);
  int master = -1;
  pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::chdir(drive.root().c_str()) == 0) {
      ::execl(BOXMEND_BINARY, BOXMEND_BINARY, "0", "/F", static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  // Drain the output while waiting for the scan to put the terminal into key mode.
  bool seen_key_mode = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buffer[4096];
  while (!seen_key_mode && std::chrono::steady_clock::now() < give_up) {
    struct pollfd ready {master, POLLIN, 0};
    if (::poll(&ready, 1, 0) > 0 && ::read(master, buffer, sizeof buffer) <= 0) break;
    seen_key_mode = KeyMode(master);
  }
  ::kill(child, SIGTERM);
  while (::read(master, buffer, sizeof buffer) > 0) {
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  const bool in_key_mode_after = KeyMode(master);
  ::close(master);
  if (!seen_key_mode || WIFEXITED(status)) {
    GTEST_SKIP() << "the scan ended before the signal could reach it";
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_FALSE(in_key_mode_after);
}

}  // namespace
}  // namespace boxmend::base
