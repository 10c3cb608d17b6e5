// A run stopped by SIGINT, SIGTERM or SIGHUP in the middle of a merge: the merge is undone
// (or ends) before the signal ends the program, so no message is left torn, and the next run
// merges every message once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "test_support.h"

namespace boxmend {
namespace {

namespace fs = std::filesystem;
using testing::TempDrive;

constexpr const char* kControl = "MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\nSMTP POP_READ=0 POP_UNREAD=0\r\n";
constexpr const char* kAuthority = "POP3 john@x.org * * C:\\MAVO\\POP\\JOHN\r\n";

std::string Mail(const std::string& name, int count) {
  std::string mail;
  for (int i = 0; i < count; ++i) {
    mail += "From " + name + std::to_string(i) + "@x.org Mon Dec 20 10:00:00 2010\nMessage-ID: <" +
            name + std::to_string(i) + ">\n\n" + std::string(300, 'b') + "\n";
  }
  return mail;
}

// Message-ID -> how many times the mailbox holds it whole: its separator line, Message-ID
// line, blank line and body line, as written.
std::map<std::string, int> WholeMessages(const std::string& mailbox) {
  std::map<std::string, int> ids;
  const std::string key = "\nMessage-ID: <";
  const std::string body = ">\n\n" + std::string(300, 'b') + "\n";
  for (std::size_t at = mailbox.find(key); at != std::string::npos; at = mailbox.find(key, at + 1)) {
    const std::size_t from = at + key.size();
    const std::size_t end = mailbox.find('>', from);
    if (end != std::string::npos && mailbox.compare(end, body.size(), body) == 0) {
      ++ids[mailbox.substr(from, end - from)];
    }
  }
  return ids;
}

TEST(StopSignalTest, AMergeIsNotCutInTwo) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal_number));
    TempDrive drive;
    testing::WriteStore(drive, kControl, kAuthority);
    const std::string busy = Mail("b", 100000);  // about 35 MB: the merge takes a while
    const std::string folder = Mail("f", 10);
    drive.write("MAVO/POP/JOHN.BSY", busy);
    drive.write("MAVO/POP/JOHN.FLD", folder);
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(drive.host("MAVO/POP/JOHN.BSY"), now - std::chrono::hours(24));
    fs::last_write_time(drive.host("MAVO/POP/JOHN.FLD"), now - std::chrono::hours(72));
    const std::string folder_path = drive.host("MAVO/POP/JOHN.FLD").string();

    ::setenv("BOXMEND_FREE_C", "100000000000", 1);
    const char* argv[] = {BOXMEND_BINARY, nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t run = -1;
    ASSERT_EQ(::posix_spawn(&run, BOXMEND_BINARY, &actions, nullptr, const_cast<char**>(argv),
                            environ),
              0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::unsetenv("BOXMEND_FREE_C");
    // The signal comes once the append has begun.
    bool appending = false;
    for (int i = 0; i < 20000 && !appending; ++i) {
      std::error_code ignored;
      appending = fs::file_size(folder_path, ignored) > folder.size() + 100000;
      if (!appending) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ::kill(run, signal_number);
    int status = -1;
    ASSERT_EQ(::waitpid(run, &status, 0), run);
    ASSERT_TRUE(appending) << "the merge was never seen appending";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number);
    // Undone, or (had it ended just then) merged: never half.
    const std::string after = drive.read("MAVO/POP/JOHN.FLD");
    if (drive.exists("MAVO/POP/JOHN.BSY")) {
      EXPECT_TRUE(after == folder) << "the folder file holds " << after.size() << " bytes";
      EXPECT_TRUE(drive.read("MAVO/POP/JOHN.BSY") == busy);
    } else {
      EXPECT_TRUE(after == folder + "\n" + busy);
    }
    EXPECT_EQ(testing::RunProgram(drive.root(), "", "BOXMEND_FREE_C=100000000000").exit_code, 0);
    EXPECT_FALSE(drive.exists("MAVO/POP/JOHN.BSY"));
    const std::map<std::string, int> ids = WholeMessages(drive.read("MAVO/POP/JOHN.FLD"));
    std::size_t wrong = 0;
    for (const char* name : {"b", "f"}) {
      for (int i = 0; i < (name[0] == 'b' ? 100000 : 10); ++i) {
        const auto found = ids.find(name + std::to_string(i));
        if (found == ids.end() || found->second != 1) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0u) << "messages torn, lost or doubled";
  }
}

}  // namespace
}  // namespace boxmend
