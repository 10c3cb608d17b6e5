// Two runs over one store at the same time, as a timer and an operator may start them: the
// second finds the store locked, says so and ends with exit code 1 before it touches
// anything, and every message is in its mailbox once afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "filesys/host_faults.h"
#include "test_support.h"

namespace boxmend {
namespace {

namespace fs = std::filesystem;
using testing::HasLine;
using testing::RunProgram;
using testing::RunResult;
using testing::TempDrive;

constexpr const char* kRoomy = "BOXMEND_FREE_C=100000000000";
constexpr const char* kControl = "MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\nSMTP POP_READ=0 POP_UNREAD=0\r\n";
constexpr int kMailboxes = 24;  // in each of two directories
constexpr int kMessages = 20;   // in each mailbox

std::string Message(const std::string& id, bool corrupt) {
  return "From " + id + "@x.org Mon Dec 20 10:00:00 2010\r\n" + (corrupt ? "To: <>\r\n" : "") +
         "Subject: " + id + "\r\nMessage-ID: <" + id + ">\r\n\r\nBody line.\r\n";
}

// Two mailbox directories of mailboxes to merge, unlock, repair and compact; every message
// has its own Message-ID, and none is old or marked deleted, so every one must stay.
void WriteBusyStore(const TempDrive& drive) {
  std::string authority;
  for (const char* directory : {"POP", "BOX"}) {
    for (int box = 0; box < kMailboxes; ++box) {
      const std::string name = std::string(directory) + std::to_string(box);
      authority += "POP3 " + name + "@x.org * * C:\\MAVO\\" + directory + "\\" + name + "\r\n";
      std::string all;
      std::string even;
      std::string odd;
      for (int i = 0; i < kMessages; ++i) {
        const std::string message = Message(name + "-" + std::to_string(i), i % 5 == 0);
        all += message;
        (i % 2 == 0 ? even : odd) += message;
      }
      const std::string base = "MAVO/" + std::string(directory) + "/" + name;
      // A plain mailbox, a mailbox left busy beside new mail, or one left busy alone.
      switch (box % 3) {
        case 0:
          drive.write(base + ".FLD", all);
          break;
        case 1:
          drive.write(base + ".FLD", even);
          drive.write(base + ".BSY", odd);
          break;
        default:
          drive.write(base + ".BSY", all);
          break;
      }
    }
  }
  testing::WriteStore(drive, kControl, authority);
}

// Message-ID -> how many times the store's folder files hold it; with the names of the busy,
// copy and parked files left behind.
std::map<std::string, int> MessageIds(const TempDrive& drive, std::string& leftovers) {
  std::map<std::string, int> ids;
  for (const auto& entry : fs::recursive_directory_iterator(drive.host("MAVO"))) {
    const std::string name = entry.path().filename().string();
    const std::string extension = entry.path().extension().string();
    if (extension == ".BSY" || extension == ".BAK" || extension == ".WRK") {
      leftovers += name + " ";
    }
    if (extension != ".FLD") continue;
    testing::CountMessageIds(drive.read(fs::relative(entry.path(), drive.root()).string()), ids);
  }
  return ids;
}

void ExpectEveryMessageOnce(const TempDrive& drive, const std::string& context) {
  std::string leftovers;
  const std::map<std::string, int> ids = MessageIds(drive, leftovers);
  int wrong = 0;
  for (const char* directory : {"POP", "BOX"}) {
    for (int box = 0; box < kMailboxes; ++box) {
      for (int i = 0; i < kMessages; ++i) {
        const std::string id =
            std::string(directory) + std::to_string(box) + "-" + std::to_string(i);
        const auto found = ids.find(id);
        const int count = found == ids.end() ? 0 : found->second;
        if (count != 1 && ++wrong <= 5) ADD_FAILURE() << context << ": " << id << " " << count;
      }
    }
  }
  EXPECT_EQ(wrong, 0) << context;
  EXPECT_EQ(leftovers, "") << context;
  EXPECT_FALSE(drive.exists("MAVO/POP.BAK")) << context;
  EXPECT_FALSE(drive.exists("MAVO/BOX.BAK")) << context;
}

// The program started in the working directory with arguments, its report going into a pipe
// that holds a page at most and is read only by Finish: a run whose report outgrows it waits
// there, with the store in its hands.
class HeldRun {
 public:
  HeldRun(const fs::path& working_directory, const char* arguments) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ::fcntl(out[1], F_SETPIPE_SZ, 4096);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, STDIN_FILENO);
      if (::chdir(working_directory.c_str()) != 0) ::_exit(127);
      ::setenv("BOXMEND_FREE_C", "100000000000", 1);
      ::execl("/bin/sh", "sh", "-c", (std::string(BOXMEND_BINARY) + " " + arguments).c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }

  // Reads the rest of the report and waits for the end; answers the exit code.
  int Finish(std::string& output) {
    char buffer[65536];
    ssize_t got;
    while ((got = ::read(out_, buffer, sizeof buffer)) > 0) {
      output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

const std::string kRefused = "Error: Another BoxMend run is at work on this store (it holds ";

// The first run is held with the store in its hands (it has made its mailbox list, and its
// report waits for a reader); the second must refuse at once and change nothing, and the
// first then finishes its work alone.
TEST(TwoRunsTest, SecondRunRefusesWhileTheFirstWorks) {
  for (const char* arguments : {"/C /V /D", "/F /V /D"}) {
    SCOPED_TRACE(arguments);
    TempDrive drive;
    WriteBusyStore(drive);
    HeldRun first(drive.root(), arguments);
    // The first run's mailbox list is written whole: it holds the store.
    const std::string last = "C:\\MAVO\\BOX\\BOX" + std::to_string(kMailboxes - 1) + "\r\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string list;
    while (!list.ends_with(last) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      list = drive.read("BOXMEND.TMP");
    }
    ASSERT_TRUE(list.ends_with(last)) << list;
    const RunResult second = RunProgram(drive.root(), arguments, kRoomy);
    EXPECT_EQ(second.exit_code, 1) << second.output;
    EXPECT_EQ(second.output, testing::kBanner + kRefused + "\\MAVO\\MAVO.CTL).\r\n" +
                                 "       This run ends here and leaves the store to it.\r\n");
    // The first run's own crash marker is the first run's.
    EXPECT_EQ(drive.read("BOXMEND.TMP"), list);
    std::string output;
    EXPECT_EQ(first.Finish(output), 0) << output.substr(output.size() - 2000);
    EXPECT_FALSE(drive.exists("BOXMEND.TMP"));
    ExpectEveryMessageOnce(drive, arguments);
  }
}

// Both started at the same moment, round after round: whichever comes second refuses, or
// the two ran one after the other; never are messages lost or doubled.
TEST(TwoRunsTest, RunsStartedTogetherNeverShareTheStore) {
  for (const char* arguments : {"/C", "/F"}) {
    for (int round = 0; round < 8; ++round) {
      const std::string context = std::string(arguments) + " round " + std::to_string(round);
      TempDrive drive;
      WriteBusyStore(drive);
      const std::string command = std::string("env ") + kRoomy + " " + BOXMEND_BINARY + " " +
                                  arguments + " >one.out & env " + kRoomy + " " +
                                  BOXMEND_BINARY + " " + arguments +
                                  " >two.out & wait %1; echo $?; wait %2; echo $?";
      const RunResult both = testing::RunShell(drive.root(), command);
      const std::string codes = both.output;
      for (const char* report : {"one.out", "two.out"}) {
        const std::string output = drive.read(report);
        const bool refused = output.find(kRefused) != std::string::npos;
        EXPECT_TRUE(refused || HasLine(output, "Found " + std::to_string(2 * kMailboxes) +
                                                   " POP3 folder files in 2 directories."))
            << context << "\n" << output;
        fs::remove(drive.host(report));
      }
      EXPECT_TRUE(codes == "0\n0\n" || codes == "0\n1\n" || codes == "1\n0\n")
          << context << ": " << codes;
      ExpectEveryMessageOnce(drive, context);
    }
  }
}

// Where the file system gives no lock the run says so once, after the banner, and does its
// work as before.
TEST(TwoRunsTest, StoreThatCannotBeLockedIsSaidAndWorkedOn) {
  TempDrive drive;
  WriteBusyStore(drive);
  RunResult result;
  {
    const filesys::FaultPlan plan({filesys::FailCall(filesys::HostCall::kLock, ENOLCK)});
    result = testing::RunInProcess("");
  }
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(result.output.find("* Warning: Unable to lock \\MAVO\\MAVO.CTL; a second run at the "
                               "same time would not be noticed.\r\n"),
            testing::kBanner.size())
      << result.output;
  ExpectEveryMessageOnce(drive, "unlocked");
}

}  // namespace
}  // namespace boxmend
