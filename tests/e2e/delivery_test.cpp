// The world moving under a run: mail delivered into a mailbox while the run rewrites it, and
// a writer that holds the mailbox open through the run. A watcher thread acts at the moment
// the run's own file events say, so the timing is the run's, not a guess.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "test_support.h"

namespace boxmend {
namespace {

using testing::RunProgram;
using testing::RunResult;
using testing::TempDrive;

constexpr const char* kRoomy = "BOXMEND_FREE_C=100000000000";
constexpr const char* kControl = "MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\nSMTP POP_READ=7 POP_UNREAD=30\r\n";
constexpr const char* kAuthority = "POP3 john@x.org * * C:\\MAVO\\POP\\JOHN\r\n";
// Big enough that copying it takes the run a few milliseconds after the event the watcher
// waits for.
constexpr int kMessages = 40000;

std::string Message(int number, const std::string& headers = "",
                    const std::string& separator_tail = "") {
  return "From m" + std::to_string(number) + "@x.org Mon Dec 20 10:00:00 2010" +
         separator_tail + "\n" + headers + "Subject: " + std::to_string(number) +
         "\nMessage-ID: <m" + std::to_string(number) + "@x.org>\n\nBody line.\n";
}
const std::string kNew = Message(0);

// Watches the directory; once the event `first` happened to first_name, the next event
// `then` to then_name runs action, once (the same event when the two are the same).
class Watcher {
 public:
  Watcher(const std::filesystem::path& directory, std::uint32_t first, std::string first_name,
          std::uint32_t then, std::string then_name, std::function<void()> action)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, directory.c_str(), first | then);
    thread_ = std::thread([=, this] {
      bool armed = false;
      alignas(inotify_event) char buffer[8192];
      while (!stop_ && !acted_) {
        pollfd wait{fd_, POLLIN, 0};
        if (::poll(&wait, 1, 10) <= 0) continue;
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        for (ssize_t at = 0; at < got && !acted_;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          const std::string name = event->len > 0 ? event->name : "";
          const bool arming = (event->mask & first) != 0 && name == first_name;
          const bool same = first == then && first_name == then_name;
          if ((arming && same) || (armed && (event->mask & then) != 0 && name == then_name)) {
            action();
            acted_ = true;
          }
          armed = armed || arming;
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
    });
  }
  ~Watcher() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool acted() const { return acted_; }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> acted_{false};
  std::thread thread_;
};

void Append(int fd, const std::string& text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

struct DeliveryCase {
  const char* name;
  const char* arguments;
  std::string first;  // the first message: the one the rewrite changes or drops
  bool first_stays;   // its Message-ID is still there afterwards
};

// Mail delivered while the rewrite's copy is being written: the server makes a new NAME.FLD
// beside the busy mailbox. After the run and one more, every message not meant to go and the
// new one are in NAME.FLD, once, and nothing else of the mailbox is left.
TEST(DeliveryTest, MailWrittenDuringARewriteIsKept) {
  const DeliveryCase cases[] = {
      {"delivery during the purge", "30", Message(1, "", " [|d|]"), false},
      {"delivery during the scan", "/F", Message(1, "To: <>\n"), true},
  };
  for (const DeliveryCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDrive drive;
    testing::WriteStore(drive, kControl, kAuthority);
    std::string mailbox = c.first;
    for (int number = 2; number <= kMessages; ++number) mailbox += Message(number);
    drive.write("MAVO/POP/JOHN.FLD", mailbox);
    const std::string folder = drive.host("MAVO/POP/JOHN.FLD").string();
    bool delivered = false;
    {
      Watcher watcher(drive.host("MAVO/POP"), IN_CREATE, "JOHN.BAK", IN_CREATE, "JOHN.BAK", [&] {
        const int fd = ::open(folder.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        Append(fd, kNew);
        ::close(fd);
      });
      EXPECT_EQ(RunProgram(drive.root(), c.arguments, kRoomy).exit_code, 0);
      delivered = watcher.acted();
    }
    ASSERT_TRUE(delivered) << "the watcher never saw the rewrite";
    EXPECT_EQ(RunProgram(drive.root(), c.arguments, kRoomy).exit_code, 0);
    EXPECT_FALSE(drive.exists("MAVO/POP/JOHN.BSY"));
    EXPECT_FALSE(drive.exists("MAVO/POP/JOHN.BAK"));
    EXPECT_FALSE(drive.exists("MAVO/POP/JOHN.WRK"));
    std::map<std::string, int> ids;
    testing::CountMessageIds("\n" + drive.read("MAVO/POP/JOHN.FLD"), ids);
    // Message 0 is the new one; message 1 goes when the rewrite drops it.
    std::size_t wrong = 0;
    for (int number = 0; number <= kMessages; ++number) {
      const auto found = ids.find("m" + std::to_string(number) + "@x.org");
      const int count = found == ids.end() ? 0 : found->second;
      if (count != (number == 1 && !c.first_stays ? 0 : 1)) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << "messages lost or doubled";
    EXPECT_EQ(ids.count("m0@x.org"), 1u) << "the new message";
  }
}

// Mail delivered into NAME.FLD while a merge appends the busy file to it: the delivery's open
// waits for the merge's lease on the file, the merge is undone (one line), and the delivery
// lands after the mail that was there, nothing of it written over. The next run merges the
// two, and every message is in NAME.FLD once.
TEST(DeliveryTest, MailDeliveredDuringAMergeIsKept) {
  TempDrive drive;
  testing::WriteStore(drive, kControl, kAuthority);
  std::string busy;
  for (int number = 1; number <= kMessages; ++number) busy += Message(number);
  const std::string folder = Message(kMessages + 1);
  drive.write("MAVO/POP/JOHN.BSY", busy);
  drive.write("MAVO/POP/JOHN.FLD", folder);
  // The busy file is the later one: it is appended to the folder file, which the server
  // delivers into.
  const auto now = std::filesystem::file_time_type::clock::now();
  std::filesystem::last_write_time(drive.host("MAVO/POP/JOHN.BSY"), now - std::chrono::hours(24));
  std::filesystem::last_write_time(drive.host("MAVO/POP/JOHN.FLD"), now - std::chrono::hours(72));
  const std::string path = drive.host("MAVO/POP/JOHN.FLD").string();
  bool delivered = false;
  RunResult run;
  {
    Watcher watcher(drive.host("MAVO/POP"), IN_MODIFY, "JOHN.FLD", IN_MODIFY, "JOHN.FLD", [&] {
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
      Append(fd, kNew);
      ::close(fd);
    });
    run = RunProgram(drive.root(), "", kRoomy);
    // The delivery waited for the run to let the file go; it is done before the watcher ends.
    for (int i = 0; i < 2000 && !watcher.acted(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    delivered = watcher.acted();
  }
  ASSERT_TRUE(delivered) << "the watcher never saw the merge";
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(testing::HasLine(
      run.output, "  + Mailbox C:\\MAVO\\POP\\JOHN.FLD is open in another program; left as it is."))
      << run.output;
  EXPECT_EQ(drive.read("MAVO/POP/JOHN.FLD"), folder + kNew);
  EXPECT_EQ(drive.read("MAVO/POP/JOHN.BSY"), busy);
  EXPECT_EQ(RunProgram(drive.root(), "", kRoomy).exit_code, 0);
  EXPECT_FALSE(drive.exists("MAVO/POP/JOHN.BSY"));
  std::map<std::string, int> ids;
  testing::CountMessageIds("\n" + drive.read("MAVO/POP/JOHN.FLD"), ids);
  std::size_t wrong = 0;
  for (int number = 0; number <= kMessages + 1; ++number) {
    const auto found = ids.find("m" + std::to_string(number) + "@x.org");
    if (found == ids.end() || found->second != 1) ++wrong;
  }
  EXPECT_EQ(wrong, 0u) << "messages lost or doubled";
}

// A writer that holds the folder file open through the run (a mail server or a file server
// does, for its client) writes a message in two parts: one before the run, one after it. No
// step of the run changes a mailbox that another program has open (it cannot take its
// lease): the purge, the scan and the cut-back each leave it as it is, with one line, and
// the message arrives whole.
TEST(DeliveryTest, AMailboxHeldOpenThroughTheRunIsLeftAsItIs) {
  struct Case {
    const char* name;
    const char* arguments;
    std::string stray;  // bytes before the first separator (the folder check cuts them)
    std::string first;
  } cases[] = {
      {"purge", "30", "", Message(1, "", " [|d|]")},
      {"scan", "/F", "", Message(1, "To: <>\n")},
      {"cut-back", "/F", "stray\n", Message(1)},
  };
  const std::string line =
      "  + Mailbox C:\\MAVO\\POP\\JOHN.FLD is open in another program; left as it is.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDrive drive;
    testing::WriteStore(drive, kControl, kAuthority);
    std::string mailbox = c.stray + c.first;
    for (int number = 2; number <= 100; ++number) mailbox += Message(number);
    drive.write("MAVO/POP/JOHN.FLD", mailbox);
    const int held = ::open(drive.host("MAVO/POP/JOHN.FLD").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(held, 0);
    Append(held, kNew.substr(0, 30));
    const RunResult run = RunProgram(drive.root(), c.arguments, kRoomy);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(testing::HasLine(run.output, line)) << run.output;
    Append(held, kNew.substr(30));
    ::close(held);
    EXPECT_EQ(drive.read("MAVO/POP/JOHN.FLD"), mailbox + kNew);
    EXPECT_FALSE(drive.exists("MAVO/POP/JOHN.BSY"));
    EXPECT_FALSE(drive.exists("MAVO/POP/JOHN.BAK"));
    EXPECT_FALSE(drive.exists("MAVO/POP/JOHN.WRK"));
  }
}

// A delivery that has made NAME.FLD and not yet written to it holds an empty mailbox open:
// /E, which erases empty mailboxes, leaves that one, and the message arrives in it.
TEST(DeliveryTest, AnEmptyMailboxBeingDeliveredIntoIsNotErased) {
  TempDrive drive;
  testing::WriteStore(drive, kControl, kAuthority);
  drive.mkdir("MAVO/POP");
  const int delivery = ::open(drive.host("MAVO/POP/JOHN.FLD").c_str(),
                              O_WRONLY | O_APPEND | O_CREAT, 0644);
  ASSERT_GE(delivery, 0);
  EXPECT_EQ(RunProgram(drive.root(), "/E", kRoomy).exit_code, 0);
  Append(delivery, kNew);
  ::close(delivery);
  EXPECT_EQ(drive.read("MAVO/POP/JOHN.FLD"), kNew);
  // Empty and closed, it goes.
  drive.write("MAVO/POP/JOHN.FLD", "");
  EXPECT_EQ(RunProgram(drive.root(), "/E", kRoomy).exit_code, 0);
  EXPECT_FALSE(drive.exists("MAVO/POP/JOHN.FLD"));
}

}  // namespace
}  // namespace boxmend
