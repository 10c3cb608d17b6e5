#include "housekeeping/mail_restore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/run_end.h"
#include "base/run_options.h"
#include "filesys/dos_paths.h"
#include "filesys/file_stamp.h"
#include "filesys/host_faults.h"
#include "filesys/kept_mail.h"
#include "filesys/kept_tree.h"
#include "journal_records.h"
#include "test_support.h"

namespace boxmend::housekeeping {
namespace {

using State = filesys::RestoreRecord::State;

constexpr const char* kRun = "20261224T000000Z";
const std::string kMail = "From a@x Mon Jan  1 12:00:00 2001\nX: stays\n\nbody\n";
const std::string kKept =
    "From b@x Mon Jan  1 12:00:00 2001\nX: one\n\nbody\nFrom c@x Mon Jan  1 12:00:00 2001\n"
    "X: two\n\nbody\n";
const std::string kHeading = std::string("* Restoring kept run ") + kRun + "\r\n";

class MailRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Options = base::RunOptions{};
    base::ResetInternalErrors();
    Kept("C/POP/JOHN.FLD", kKept);
  }

  // A kept file of the run at its kept path.
  void Kept(const std::string& kept_path, const std::string& bytes) {
    const std::filesystem::path path = keep_.root() / kRun / kept_path;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(keep_.root() / kRun / filesys::kRestoreLogName, std::ios::app);
    std::ofstream(path, std::ios::binary) << bytes;
  }

  std::string Restore(bool& answer, const std::vector<std::string>& mailboxes = {},
                      const char* run = kRun) {
    filesys::ForgetDirectoryIndex();
    const std::string output = testing::ConsoleOutput([&] { answer = RestoreKeptRun(run, mailboxes); });
    filesys::ForgetDirectoryIndex();
    return output;
  }

  filesys::RestoreRecord Record(const std::string& kept_path = "C/POP/JOHN.FLD") {
    return filesys::ReadRestoreLog(*filesys::FindKeptRun(kRun))[kept_path];
  }

  testing::TempDrive drive_;
  testing::TempKeep keep_;
};

// The kept mail goes back once: a second restore adds nothing. A mailbox that does not end
// with an LF gets one, so that the kept mail's first separator starts a line; its index,
// which no longer tells its messages, goes.
TEST_F(MailRestoreTest, KeptMailGoesBackOnce) {
  for (const std::string& mailbox : {kMail, kMail + "no line end"}) {
    drive_.write("POP/JOHN.FLD", mailbox);
    drive_.write("POP/JOHN.IDX", "index");
    std::filesystem::remove(keep_.root() / kRun / filesys::kRestoreLogName);
    Kept("C/POP/JOHN.FLD", kKept);
    testing::JournalGuard journal(drive_.root() / "journal.jsonl");
    bool answer = false;
    EXPECT_EQ(Restore(answer), kHeading +
                                   "   + Restored 2 messages (" + std::to_string(kKept.size()) +
                                   " bytes) to C:\\POP\\JOHN.FLD\r\n"
                                   "Restored 2 messages to 1 mailbox.\r\n");
    EXPECT_TRUE(answer);
    const std::string restored = mailbox + (mailbox.ends_with('\n') ? "" : "\n") + kKept;
    EXPECT_EQ(drive_.read("POP/JOHN.FLD"), restored);
    EXPECT_FALSE(drive_.exists("POP/JOHN.BSY"));
    EXPECT_FALSE(drive_.exists("POP/JOHN.RST"));
    EXPECT_FALSE(drive_.exists("POP/JOHN.IDX"));
    EXPECT_EQ(Record().state, State::kDone);
    EXPECT_EQ(Restore(answer), kHeading +
                                   "   + C:\\POP\\JOHN.FLD: restored before; nothing added.\r\n"
                                   "Nothing restored.\r\n");
    EXPECT_TRUE(answer);
    EXPECT_EQ(drive_.read("POP/JOHN.FLD"), restored);
    std::vector<std::string> events;
    for (const nlohmann::json& record : journal.Records()) {
      events.push_back(record["event"]);
      if (record["event"] != "mail_restored") continue;
      EXPECT_EQ(record["dos_path"], "C:\\POP\\JOHN.BSY");
      EXPECT_EQ(record["kept_run"], kRun);
      EXPECT_EQ(record["messages"], 2);
      EXPECT_EQ(record["size_before"], mailbox.size());
      EXPECT_EQ(record["size_after"], restored.size());
    }
    EXPECT_EQ(events, (std::vector<std::string>{"locked", "replaced", "mail_restored",
                                                "index_erased", "unlocked"}));
    std::filesystem::remove(journal.file());
  }
}

// A restore stopped part way is finished by the next: while its copy is still there nothing
// was added, so the copy goes and the mail is added now; once the copy is gone it is the
// mailbox, and nothing is added again.
TEST_F(MailRestoreTest, ARestoreStoppedPartWayNeverDoublesNorLoses) {
  const filesys::KeptRun run = *filesys::FindKeptRun(kRun);
  for (const bool copy_left : {true, false}) {
    drive_.write("POP/JOHN.FLD", copy_left ? kMail : kMail + kKept);
    std::filesystem::remove(keep_.root() / kRun / filesys::kRestoreLogName);
    std::ofstream(keep_.root() / kRun / filesys::kRestoreLogName);
    drive_.write("POP/JOHN.RST", kMail + kKept);
    const std::optional<filesys::FileStamp> copy = filesys::StampOf("C:\\POP\\JOHN.RST");
    ASSERT_TRUE(copy);
    filesys::WriteRestoreRecord(run, "C/POP/JOHN.FLD", {State::kPending, copy->device, copy->inode});
    if (!copy_left) std::filesystem::remove(drive_.host("POP/JOHN.RST"));
    bool answer = false;
    const std::string output = Restore(answer);
    EXPECT_TRUE(answer) << copy_left;
    EXPECT_NE(output.find(copy_left ? "Restored 2 messages" : "restored before"), std::string::npos)
        << output;
    EXPECT_EQ(drive_.read("POP/JOHN.FLD"), kMail + kKept) << copy_left;
    EXPECT_FALSE(drive_.exists("POP/JOHN.RST")) << copy_left;
    EXPECT_EQ(Record().state, State::kDone) << copy_left;
  }
}

// A copy left by a stopped restore of another run added nothing there: that run's log says
// so before the copy goes, so that its own restore adds its mail later.
TEST_F(MailRestoreTest, AnotherRunsStrayCopyIsUndoneThere) {
  constexpr const char* kOther = "20261220T000000Z";
  const std::filesystem::path other = keep_.root() / kOther;
  std::filesystem::create_directories(other / "C/POP");
  std::ofstream(other / filesys::kRestoreLogName);
  std::ofstream(other / "C/POP/JOHN.FLD", std::ios::binary) << kKept;
  drive_.write("POP/JOHN.FLD", kMail);
  drive_.write("POP/JOHN.RST", kMail + kKept);
  const std::optional<filesys::FileStamp> copy = filesys::StampOf("C:\\POP\\JOHN.RST");
  const filesys::KeptRun other_run = *filesys::FindKeptRun(kOther);
  filesys::WriteRestoreRecord(other_run, "C/POP/JOHN.FLD", {State::kPending, copy->device, copy->inode});
  bool answer = false;
  Restore(answer);
  EXPECT_TRUE(answer);
  EXPECT_FALSE(drive_.exists("POP/JOHN.RST"));
  EXPECT_EQ(filesys::ReadRestoreLog(other_run)["C/POP/JOHN.FLD"].state, State::kUndone);
  EXPECT_EQ(Restore(answer, {}, kOther).find("restored before"), std::string::npos);
  EXPECT_EQ(drive_.read("POP/JOHN.FLD"), kMail + kKept + kKept);
}

// A mailbox the restore cannot lock as a run would is skipped with a line, and the answer
// says that not everything is back.
TEST_F(MailRestoreTest, MailboxesThatCannotBeLockedAreSkipped) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    bool read_only;
    std::string line;
  } cases[] = {
      {"busy", {{"POP/JOHN.BSY", kMail}}, false, "   + C:\\POP\\JOHN.FLD is busy; not restored.\r\n"},
      {"dual state", {{"POP/JOHN.BSY", kMail}, {"POP/JOHN.FLD", kMail}}, false,
       "   + C:\\POP\\JOHN.FLD is both busy and idle; not restored (the next run merges it).\r\n"},
      {"read-only", {{"POP/JOHN.FLD", kMail}}, true,
       "   + Read-only mailbox C:\\POP\\JOHN.FLD left as it is; not restored.\r\n"},
      {"no directory", {}, false, "   + The directory of C:\\POP\\JOHN.FLD is not there; not restored.\r\n"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(drive_.host("POP"));
    for (const auto& [path, bytes] : c.files) drive_.write(path, bytes);
    if (c.read_only) ::chmod(drive_.host("POP/JOHN.FLD").c_str(), 0444);
    bool answer = true;
    EXPECT_EQ(Restore(answer), kHeading + c.line + "Nothing restored.\r\n") << c.name;
    EXPECT_FALSE(answer) << c.name;
    for (const auto& [path, bytes] : c.files) EXPECT_EQ(drive_.read(path), bytes) << c.name;
    EXPECT_EQ(Record().state, State::kNone) << c.name;
    ::chmod(drive_.host("POP/JOHN.FLD").c_str(), 0644);
  }
}

// A mailbox that is not there any more (an empty one erased by /E) is made from its kept
// file, with the kept file's owner and group (the mailbox's when it was kept) and its
// directory's permission bits without execute; only the mailboxes asked for are restored.
TEST_F(MailRestoreTest, AMailboxThatIsGoneIsMadeAnew) {
  Kept("C/POP/MARY.FLD", kKept);
  drive_.mkdir("POP");
  ::chmod(drive_.host("POP").c_str(), 0770);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((keep_.root() / kRun / "C/POP/JOHN.FLD").c_str(), 1234, 5678), 0);
  }
  bool answer = false;
  EXPECT_EQ(Restore(answer, {"c:\\pop\\john.fld", "C:\\POP\\RITA.FLD"}),
            kHeading + "   + Nothing of C:\\POP\\RITA.FLD is kept in " + kRun + ".\r\n" +
                "   + Restored 2 messages (" + std::to_string(kKept.size()) +
                " bytes) to C:\\POP\\JOHN.FLD\r\nRestored 2 messages to 1 mailbox.\r\n");
  EXPECT_FALSE(answer) << "RITA has nothing kept";
  EXPECT_EQ(drive_.read("POP/JOHN.FLD"), kKept);
  EXPECT_FALSE(drive_.exists("POP/MARY.FLD"));
  struct stat info;
  ASSERT_EQ(::stat(drive_.host("POP/JOHN.FLD").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0660u);
  if (root) {
    EXPECT_EQ(info.st_uid, 1234u);
    EXPECT_EQ(info.st_gid, 5678u);
  }
  EXPECT_EQ(Restore(answer, {}, "20261224T000001Z"),
            "Error: no kept run 20261224T000001Z in " + filesys::KeepDirectory() +
                " (boxmend --kept lists them).\r\n");
  EXPECT_FALSE(answer);
}

// A restore replaces the mailbox with a copy, so a writer that holds the mailbox open would
// write into a file that is no longer the mailbox: the restore takes the busy file's lease
// first, and a mailbox that another program holds open, or opens before the copy has taken
// its place, is skipped with a line. What the writer writes stays in the mailbox.
TEST_F(MailRestoreTest, AWriterHoldingTheMailboxLosesNothing) {
  const std::string kNew = "From n@x Mon Jan  1 12:00:00 2001\nX: new\n\nbody\n";
  const std::string kSkipped =
      "   + Mailbox C:\\POP\\JOHN.FLD is open in another program; not restored.\r\n"
      "Nothing restored.\r\n";
  enum class Writer { kHeldFromBefore, kOpensDuringTheCopy };
  struct Case {
    const char* name;
    Writer writer;
    State record;  // what the log says afterwards
  } cases[] = {
      {"held open from before", Writer::kHeldFromBefore, State::kNone},
      {"opened while the copy is flushed", Writer::kOpensDuringTheCopy, State::kUndone},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(keep_.root() / kRun / filesys::kRestoreLogName);
    Kept("C/POP/JOHN.FLD", kKept);
    drive_.write("POP/JOHN.FLD", kMail);
    bool answer = true;
    std::string output;
    if (c.writer == Writer::kHeldFromBefore) {
      std::ofstream writer(drive_.host("POP/JOHN.FLD"), std::ios::binary | std::ios::app);
      output = Restore(answer);
      writer << kNew;
    } else {
      pid_t writer = -1;
      const std::string busy = drive_.host("POP/JOHN.BSY").string();
      {
        const filesys::FaultPlan plan({filesys::BeforeCall(
            filesys::HostCall::kSync,
            [&](const std::string&) { writer = testing::StartWriter(busy, kNew); }, 1,
            "*/POP/JOHN.RST")});
        output = Restore(answer);
      }
      EXPECT_TRUE(testing::WriterDone(writer)) << c.name;
    }
    EXPECT_EQ(output, kHeading + kSkipped) << c.name;
    EXPECT_FALSE(answer) << c.name;
    EXPECT_EQ(drive_.read("POP/JOHN.FLD"), kMail + kNew) << c.name;
    EXPECT_FALSE(drive_.exists("POP/JOHN.BSY")) << c.name;
    EXPECT_FALSE(drive_.exists("POP/JOHN.RST")) << c.name;
    EXPECT_EQ(Record().state, c.record) << c.name;
  }
}

}  // namespace
}  // namespace boxmend::housekeeping
