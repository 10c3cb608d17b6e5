#include "messages/mailbox_rewrite.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/run_end.h"
#include "base/run_options.h"
#include "config/mailbox_list.h"
#include "filesys/change_journal.h"
#include "filesys/dos_failure.h"
#include "filesys/dos_paths.h"
#include "filesys/host_faults.h"
#include "filesys/layer_operation.h"
#include "journal_records.h"
#include "mailbox/locked_mailbox.h"
#include "messages/kept_messages.h"
#include "messages/line_reader.h"
#include "messages/rewrite_points.h"
#include "test_support.h"

namespace boxmend::messages {
namespace {

constexpr const char* kFolder = "C:\\POP\\JOHN.FLD";
const std::string kFirst = "From a@x Mon Jan  1 12:00:00 2001\nX: first\n\nbody\n";
const std::string kDropped = "From b@x Mon Jan  1 12:00:00 2001 DROP\nX: dropped\n\nbody\n";
const std::string kLast = "From c@x Mon Jan  1 12:00:00 2001\nX: last\n\nbody\n";
const std::string kNew = "From n@x Mon Jan  1 12:00:00 2001\nX: new\n\nbody\n";
const std::string kDelivered =
    "  + Mail arrived in C:\\POP\\JOHN.FLD while the mailbox was busy; C:\\POP\\JOHN.BSY stays "
    "beside it until the next run merges the two.\r\n";

constexpr RewriteTexts kTexts{
    base::kPlacePurge,
    "",
    "  * No room for ",
    "rewritten",
    false,
    GiveBackLines::kRenameError,
    GiveBackLines::kRenameError,
};

// Drops every message whose separator says DROP.
CopyEnd DropMarked(filesys::DosFile& mailbox, RepairedCopy& copy) {
  bool dropping = false;
  bool changed = false;
  std::uint64_t at = 0;
  while (!beof(mailbox)) {
    const std::string_view line = bgetline_view(mailbox);
    if (line.starts_with("From ")) dropping = line.find("DROP") != std::string_view::npos;
    if (dropping) {
      changed = true;
    } else {
      copy.WriteOriginal(line, at);
    }
    at += line.size();
  }
  return changed ? CopyEnd::kChanged : CopyEnd::kUnchanged;
}

// DropMarked that also tells kept what it takes out, by offsets in the busy file.
CopyEnd DropMarkedAndKeep(filesys::DosFile& mailbox, RepairedCopy& copy, KeptMessages& kept) {
  kept.ReadFrom(mailbox);
  bool dropping = false;
  bool changed = false;
  std::uint64_t at = 0;
  while (!beof(mailbox)) {
    const std::string_view line = bgetline_view(mailbox);
    if (line.starts_with("From ")) {
      kept.Boundary(at);
      dropping = line.find("DROP") != std::string_view::npos;
      if (dropping) kept.Take(at);
    }
    if (dropping) {
      changed = true;
    } else {
      copy.WriteOriginal(line, at);
    }
    at += line.size();
  }
  kept.End(at);
  return changed ? CopyEnd::kChanged : CopyEnd::kUnchanged;
}

class MailboxRewriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Options = base::RunOptions{};
    base::ResetInternalErrors();
    config::MailboxDirs = {"C:\\POP\\"};
  }
  void TearDown() override {
    config::MailboxDirs.clear();
    base::Options = base::RunOptions{};
  }

  // The rewrite of JOHN.FLD (or of the lock handed on as locked) with steps.copy set to
  // DropMarked when empty, and the faults in front of the layer's host calls meanwhile.
  std::string Rewrite(RewriteSteps steps, bool* answer = nullptr,
                      std::optional<mailbox::LockedMailbox> locked = std::nullopt,
                      std::vector<filesys::HostFault> faults = {}) {
    if (!steps.copy) {
      steps.copy = [](const RewriteNames&, filesys::DosFile& mailbox, RepairedCopy& copy) {
        return DropMarked(mailbox, copy);
      };
    }
    filesys::ForgetDirectoryIndex();
    return testing::ConsoleOutput([&] {
      const filesys::FaultPlan plan(std::move(faults));
      const bool replaced = locked ? RewriteMailbox(std::move(*locked), kTexts, steps)
                                   : RewriteMailbox(kFolder, kTexts, steps);
      if (answer != nullptr) *answer = replaced;
    });
  }

  // A hook at a point of the rewrite.
  filesys::HostFault At(testing::RewritePoint point, std::function<void()> hook) const {
    return testing::At(point, std::move(hook), drive_.host("POP").string());
  }

  // What the mail server does when it delivers: NAME.FLD opened by name, created when missing.
  void Deliver() const {
    const int fd = ::open(drive_.host("POP/JOHN.FLD").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, kNew.data(), kNew.size()), static_cast<ssize_t>(kNew.size()));
    ::close(fd);
  }

  void ExpectOnlyTheFolderFile(const std::string& name) const {
    EXPECT_TRUE(drive_.exists("POP/JOHN.FLD")) << name;
    EXPECT_FALSE(drive_.exists("POP/JOHN.BSY")) << name;
    EXPECT_FALSE(drive_.exists("POP/JOHN.BAK")) << name;
  }

  testing::TempDrive drive_;
};

const std::string kNoLeases =
    "* Warning: file leases are not available on drive C:; a mailbox open in another program "
    "is seen only by what it writes.\r\n";
const std::string kWrittenToWhileBusy =
    "  + Mailbox C:\\POP\\JOHN.FLD was written to while it was busy; left as it was.\r\n";
const std::string kOpenElsewhere =
    "  + Mailbox C:\\POP\\JOHN.FLD is open in another program; left as it is.\r\n";

// A writer that holds the folder file open from before the lock (a mail server or a file
// server, for its client) may write to it at any moment, also in two parts of one message:
// the rewrite takes no lease on a file open elsewhere, and leaves it as it is. Whatever the
// writer writes stays in the mailbox.
TEST_F(MailboxRewriteTest, WriterThroughAnOpenDescriptor) {
  using testing::RewritePoint;
  const std::string first_part = kNew.substr(0, 20);
  const std::string second_part = kNew.substr(20);
  for (const RewritePoint write_at : {RewritePoint::kLocked, RewritePoint::kCopied}) {
    drive_.write("POP/JOHN.FLD", kFirst + kDropped + kLast);
    const int fd = ::open(drive_.host("POP/JOHN.FLD").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, first_part.data(), first_part.size()),
              static_cast<ssize_t>(first_part.size()));
    bool written = false;
    const auto write_second_part = [&] {
      written = true;
      ASSERT_EQ(::write(fd, second_part.data(), second_part.size()),
                static_cast<ssize_t>(second_part.size()));
    };
    bool replaced = true;
    EXPECT_EQ(Rewrite({}, &replaced, std::nullopt, {At(write_at, write_second_part)}),
              kOpenElsewhere);
    // Never got as far as the copy: the second part comes after the rewrite.
    if (!written) write_second_part();
    ::close(fd);
    EXPECT_FALSE(replaced);
    ExpectOnlyTheFolderFile("held open");
    EXPECT_EQ(drive_.read("POP/JOHN.FLD"), kFirst + kDropped + kLast + kNew);
  }
}

// A program that opens the busy file while it is rewritten breaks the rewrite's lease: the
// rewrite is given up before the copy takes the busy file's place, the copy erased and the
// mailbox unlocked, and what the program writes (once the lease is let go) stays. The opener
// is a process of its own, as a mail server's would be: its open waits for the lease.
TEST_F(MailboxRewriteTest, AnOpenDuringTheRewriteGivesItUp) {
  enum class When { kWhileCopying, kOnceCopied };
  for (const When when : {When::kWhileCopying, When::kOnceCopied}) {
    drive_.write("POP/JOHN.FLD", kFirst + kDropped + kLast);
    const std::string busy = drive_.host("POP/JOHN.BSY").string();
    pid_t writer = -1;
    RewriteSteps steps;
    steps.copy = [&](const RewriteNames&, filesys::DosFile& mailbox, RepairedCopy& copy) {
      if (when == When::kWhileCopying) {
        writer = testing::StartWriter(busy, kNew);
        // The lease is checked by the reads once it is due.
        ::usleep(static_cast<useconds_t>(2 * filesys::kLeaseCheckEvery / 1000));
      }
      return DropMarked(mailbox, copy);
    };
    std::vector<filesys::HostFault> faults;
    if (when == When::kOnceCopied) {
      faults.push_back(
          At(testing::RewritePoint::kCopied, [&] { writer = testing::StartWriter(busy, kNew); }));
    }
    bool replaced = true;
    EXPECT_EQ(Rewrite(steps, &replaced, std::nullopt, std::move(faults)), kOpenElsewhere);
    EXPECT_TRUE(testing::WriterDone(writer));
    EXPECT_FALSE(replaced);
    ExpectOnlyTheFolderFile("opened");
    EXPECT_EQ(drive_.read("POP/JOHN.FLD"), kFirst + kDropped + kLast + kNew);
  }
}

// A program whose open reaches the busy file between the last check of the lease and the
// rename that puts the copy in its place: the rename exchanged the two, so the original still
// had a name, and the check right after it sees the program: the two are exchanged back, the
// rewrite is given up, and what the program writes into the original stays.
TEST_F(MailboxRewriteTest, AnOpenAsTheCopyTakesTheBusyFilesPlaceGivesItUp) {
  drive_.write("POP/JOHN.FLD", kFirst + kDropped + kLast);
  const std::string busy = drive_.host("POP/JOHN.BSY").string();
  pid_t writer = -1;
  std::string output;
  bool replaced = true;
  output = Rewrite({}, &replaced, std::nullopt,
                   {filesys::BeforeCall(
                       filesys::HostCall::kRename,
                       [&](const std::string&) { writer = testing::StartWriter(busy, kNew); }, 1,
                       "*/POP/JOHN.BAK")});
  EXPECT_EQ(output, kOpenElsewhere);
  EXPECT_TRUE(testing::WriterDone(writer));
  EXPECT_FALSE(replaced);
  ExpectOnlyTheFolderFile("opened as it was replaced");
  EXPECT_EQ(drive_.read("POP/JOHN.FLD"), kFirst + kDropped + kLast + kNew);
}

// A lock handed on with the busy file open, as the step before opened it: the rewrite reads
// that file, and what a writer added after that open (before the rewrite began) counts as
// written while busy, since the stamp is that open's. Nothing is lost either way.
TEST_F(MailboxRewriteTest, ABusyFileHandedOnOpenKeepsItsOpensStamp) {
  for (const bool written : {false, true}) {
    drive_.write("POP/JOHN.FLD", kFirst + kDropped + kLast);
    std::optional<mailbox::LockedMailbox> locked;
    testing::ConsoleOutput([&] {
      const filesys::LayerOperation snapshot;
      locked = mailbox::LockedMailbox::Lock(kFolder);
    });
    ASSERT_TRUE(locked);
    char head[5];
    ASSERT_EQ(locked->Busy().Read(head, sizeof head), sizeof head);  // the step before read it
    if (written) {
      const int fd = ::open(drive_.host("POP/JOHN.BSY").c_str(), O_WRONLY | O_APPEND);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, kNew.data(), kNew.size()), static_cast<ssize_t>(kNew.size()));
      ::close(fd);
    }
    ASSERT_TRUE(locked->PassOn());
    bool replaced = written;
    EXPECT_EQ(Rewrite({}, &replaced, std::move(locked)),
              written ? "  + Mailbox C:\\POP\\JOHN.FLD was written to while it was busy; left "
                        "as it was.\r\n"
                      : "")
        << written;
    EXPECT_EQ(replaced, !written);
    ExpectOnlyTheFolderFile(written ? "written" : "not written");
    EXPECT_EQ(drive_.read("POP/JOHN.FLD"),
              written ? kFirst + kDropped + kLast + kNew : kFirst + kLast);
  }
}

// Every way the copy can end short of replacing the mailbox leaves it as it was, unlocked,
// with no copy beside it; a failure is the internal error of the caller's place.
TEST_F(MailboxRewriteTest, ACopyThatIsNotUsedLeavesTheMailboxAsItWas) {
  enum class Step { kUnchanged, kAbandoned, kDosFailure, kOutOfMemory };
  struct Case {
    const char* name;
    Step step;
    std::string output;
  } cases[] = {
      {"nothing to change", Step::kUnchanged, ""},
      {"given up", Step::kAbandoned, ""},
      {"DOS failure", Step::kDosFailure, "Internal Error 30 at 530 PLEASE REPORT!\r\n"},
      {"out of memory", Step::kOutOfMemory, "Internal Error 8 at 530 PLEASE REPORT!\r\n"},
  };
  const std::string original = kFirst + kDropped + kLast;
  for (const Case& c : cases) {
    drive_.write("POP/JOHN.FLD", original);
    RewriteSteps steps;
    steps.copy = [&](const RewriteNames& names, filesys::DosFile& mailbox, RepairedCopy& copy) {
      DropMarked(mailbox, copy);
      copy.Complete();  // the copy file holds something when it is thrown away
      switch (c.step) {
        case Step::kUnchanged:
          return CopyEnd::kUnchanged;
        case Step::kAbandoned:
          return CopyEnd::kAbandoned;
        case Step::kDosFailure:
          throw filesys::DosFailure("read", names.busy, filesys::kDosReadFault);
        case Step::kOutOfMemory:
          throw std::bad_alloc();
      }
      return CopyEnd::kChanged;
    };
    bool replaced = true;
    base::ResetInternalErrors();
    EXPECT_EQ(Rewrite(steps, &replaced), c.output) << c.name;
    EXPECT_FALSE(replaced) << c.name;
    ExpectOnlyTheFolderFile(c.name);
    EXPECT_EQ(drive_.read("POP/JOHN.FLD"), original) << c.name;
  }
}

// Each host call of the copy that can fail, failing from its first, second, ... call on (as a
// disk does that fills up or dies; in-process, through the layer's host-call seam): the nth
// write of the copy, its flush or its directory's flush, the reads of the busy file, the
// opens of the copy. Every time the rewrite is abandoned whole, with the purge's internal
// error (or, where the copy cannot be opened to be given the mailbox's traits, that line),
// and the mailbox is NAME.FLD as it was.
TEST_F(MailboxRewriteTest, EveryFailingCallOfTheCopyLeavesTheMailboxWhole) {
  std::string big;
  while (big.size() < 300 * 1024) {
    big += "From k@x Mon Jan  1 12:00:00 2001\nX: kept\n\n" + std::string(990, 'b') + "\n";
  }
  const std::string original = kFirst + kDropped + big + kLast;
  const std::string no_traits =
      "  + Error: unable to give the copy of C:\\POP\\JOHN.FLD the mailbox's owner, mode and "
      "attributes; left as it was.\r\n";
  using filesys::HostCall;
  struct Case {
    HostCall call;
    const char* pattern;
    int error;
    int dos_error;  // in the internal error line
  } cases[] = {
      {HostCall::kWrite, "*/POP/JOHN.BAK", ENOSPC, 39},
      {HostCall::kWrite, "*/POP/JOHN.BAK", EIO, 29},
      {HostCall::kSync, "*/POP/JOHN.BAK", EIO, 29},
      {HostCall::kSync, "*/POP", EIO, 29},
      {HostCall::kRead, "*/POP/JOHN.BSY", EIO, 30},
      {HostCall::kOpen, "*/POP/JOHN.BAK", EMFILE, 4},
  };
  for (const Case& c : cases) {
    const std::string failure =
        "Internal Error " + std::to_string(c.dos_error) + " at 530 PLEASE REPORT!\r\n";
    int hit = 0;
    for (int nth = 1;; ++nth) {
      const std::string name = std::string(c.pattern) + " errno " + std::to_string(c.error) +
                               " from call " + std::to_string(nth);
      drive_.write("POP/JOHN.FLD", original);
      base::ResetInternalErrors();
      bool replaced = false;
      bool failed = false;
      filesys::HostFault fault = filesys::FailCall(c.call, c.error, nth, c.pattern, 0);
      fault.before = [&](const std::string&) { failed = true; };
      const std::string output = Rewrite(RewriteSteps{}, &replaced, std::nullopt, {fault});
      if (!failed) break;
      ++hit;
      EXPECT_FALSE(replaced) << name;
      EXPECT_TRUE(output == failure || (c.call == HostCall::kOpen && output == no_traits))
          << name << ": " << output;
      ExpectOnlyTheFolderFile(name);
      EXPECT_TRUE(drive_.read("POP/JOHN.FLD") == original) << name;
    }
    EXPECT_GE(hit, 1) << c.pattern;
    // Past the last such call the rewrite is done.
    EXPECT_TRUE(drive_.read("POP/JOHN.FLD") == kFirst + big + kLast) << c.pattern;
  }
}

// The journal tells a rewrite that took effect (the copy replacing the busy file, then the
// record of the rewrite with the caller's fields) from one given up after the copy step had
// journaled what it would change.
TEST_F(MailboxRewriteTest, TheJournalTellsAKeptRewriteFromAnAbandonedOne) {
  struct Case {
    const char* name;
    int ending;  // 0: changed, 1: the step gives up, 2: the step fails
    std::vector<std::string> events;
  } cases[] = {
      {"kept", 0, {"locked", "message_dropped", "replaced", "rewritten", "unlocked"}},
      {"given up", 1, {"locked", "message_dropped", "unlocked", "rewrite_abandoned"}},
      {"failed", 2, {"locked", "message_dropped", "unlocked", "rewrite_abandoned"}},
  };
  for (const Case& c : cases) {
    drive_.write("POP/JOHN.FLD", kFirst + kDropped + kLast);
    testing::JournalGuard journal(drive_.root() / "journal.jsonl");
    RewriteSteps steps;
    steps.copy = [&](const RewriteNames& names, filesys::DosFile& mailbox, RepairedCopy& copy) {
      filesys::JournalRecord("message_dropped", names.busy).Write();
      if (c.ending == 2) throw filesys::DosFailure("read", names.busy, filesys::kDosReadFault);
      const CopyEnd end = DropMarked(mailbox, copy);
      return c.ending == 1 ? CopyEnd::kAbandoned : end;
    };
    steps.journal = [](filesys::JournalRecord& record) { record.Number("dropped", 1); };
    Rewrite(steps);
    std::vector<std::string> events;
    for (const nlohmann::json& record : journal.Records()) {
      events.push_back(record["event"]);
      if (record["event"] == "rewritten") {
        EXPECT_EQ(record["dos_path"], "C:\\POP\\JOHN.BSY");
        EXPECT_EQ(record["size_before"], (kFirst + kDropped + kLast).size());
        EXPECT_EQ(record["size_after"], (kFirst + kLast).size());
        EXPECT_EQ(record["dropped"], 1);
      }
      if (record["event"] == "rewrite_abandoned") {
        EXPECT_EQ(record["dos_path"], "C:\\POP\\JOHN.FLD");
      }
    }
    EXPECT_EQ(events, c.events) << c.name;
    std::filesystem::remove(journal.file());
    base::ResetInternalErrors();
  }
}

// What a rewrite takes out is kept, on the disk before the copy takes the mailbox's place;
// however the rewrite is given up after that, the kept file goes back to what it held
// before this rewrite (the mail of an earlier rewrite of the same mailbox stays), so that a
// restore never adds mail that the mailbox still holds.
TEST_F(MailboxRewriteTest, KeptMailIsCutBackWhenTheRewriteIsGivenUp) {
  enum class Ending {
    kReplaced,
    kOpenedMeanwhile,   // a program opens the busy file once it is copied: the lease breaks
    kWrittenMeanwhile,  // without leases, a writer that held it from before writes to it
    kGivenUp,
    kStoppedShort,
    kDosFailure
  };
  const std::string kDropped2 = "From d@x Mon Jan  1 12:00:00 2001 DROP\nX: second\n\nbody\n";
  struct Case {
    const char* name;
    Ending ending;
    bool earlier;  // an earlier rewrite of the run kept kDropped already
    std::string output;
  } cases[] = {
      {"replaced", Ending::kReplaced, true, ""},
      {"opened meanwhile", Ending::kOpenedMeanwhile, true, kOpenElsewhere},
      {"opened meanwhile, first keep", Ending::kOpenedMeanwhile, false, kOpenElsewhere},
      {"written meanwhile", Ending::kWrittenMeanwhile, true, kNoLeases + kWrittenToWhileBusy},
      {"written meanwhile, first keep", Ending::kWrittenMeanwhile, false,
       kNoLeases + kWrittenToWhileBusy},
      {"given up", Ending::kGivenUp, true, ""},
      {"stopped short", Ending::kStoppedShort, true, ""},
      {"DOS failure", Ending::kDosFailure, false, "Internal Error 30 at 530 PLEASE REPORT!\r\n"},
  };
  for (const Case& c : cases) {
    testing::TempKeep keep;
    if (c.earlier) {
      drive_.write("POP/JOHN.FLD", kFirst + kDropped + kLast);
      const auto kept_owner =
          std::make_shared<KeptMessages>("C:\\POP\\JOHN.FLD", "the mail purged from", true);
      KeptMessages& kept = *kept_owner;
      RewriteSteps steps;
      steps.kept = kept_owner;
      steps.copy = [&](const RewriteNames&, filesys::DosFile& mailbox, RepairedCopy& copy) {
        return DropMarkedAndKeep(mailbox, copy, kept);
      };
      ASSERT_EQ(Rewrite(steps), "") << c.name;
      ASSERT_EQ(keep.Kept("C/POP/JOHN.FLD"), kDropped) << c.name;
    }
    const std::string before = c.earlier ? kDropped : "";
    const std::string original = kFirst + kDropped2 + kLast;
    drive_.write("POP/JOHN.FLD", original);
    pid_t opener = -1;
    // A writer that holds the mailbox open from before, for the case that writes through it.
    const int writer = c.ending == Ending::kWrittenMeanwhile
                           ? ::open(drive_.host("POP/JOHN.FLD").c_str(), O_WRONLY | O_APPEND)
                           : -1;
    ASSERT_TRUE(writer >= 0 || c.ending != Ending::kWrittenMeanwhile);
    const auto kept_owner =
        std::make_shared<KeptMessages>("C:\\POP\\JOHN.FLD", "the mail purged from", true);
    KeptMessages& kept = *kept_owner;
    RewriteSteps steps;
    steps.kept = kept_owner;
    steps.copy = [&](const RewriteNames& names, filesys::DosFile& mailbox, RepairedCopy& copy) {
      const CopyEnd end = DropMarkedAndKeep(mailbox, copy, kept);
      EXPECT_EQ(keep.Kept("C/POP/JOHN.FLD"), before + kDropped2) << c.name;
      switch (c.ending) {
        case Ending::kGivenUp:
          return CopyEnd::kAbandoned;
        case Ending::kStoppedShort:
          return CopyEnd::kUnchanged;
        case Ending::kDosFailure:
          throw filesys::DosFailure("read", names.busy, filesys::kDosReadFault);
        default:
          return end;
      }
    };
    std::string kept_when_copied;
    std::vector<filesys::HostFault> faults = {At(testing::RewritePoint::kCopied, [&] {
      kept_when_copied = keep.Kept("C/POP/JOHN.FLD");
      if (c.ending == Ending::kOpenedMeanwhile) {
        opener = testing::StartWriter(drive_.host("POP/JOHN.BSY").string(), kNew);
      }
      if (c.ending == Ending::kWrittenMeanwhile) {
        ASSERT_EQ(::write(writer, kNew.data(), kNew.size()), static_cast<ssize_t>(kNew.size()));
      }
    })};
    // A writer holding the mailbox open is seen by the stamp where the file system gives no
    // leases (where it does, the lease is refused at once).
    if (c.ending == Ending::kWrittenMeanwhile) {
      faults.push_back(filesys::FailCall(filesys::HostCall::kLock, EINVAL, 1, "*/POP/JOHN.BSY", 0));
    }
    base::ResetInternalErrors();
    base::StartReport();
    bool replaced = false;
    EXPECT_EQ(Rewrite(steps, &replaced, std::nullopt, std::move(faults)), c.output) << c.name;
    if (opener >= 0) {
      EXPECT_TRUE(testing::WriterDone(opener)) << c.name;
    }
    if (writer >= 0) ::close(writer);
    ExpectOnlyTheFolderFile(c.name);
    EXPECT_EQ(replaced, c.ending == Ending::kReplaced) << c.name;
    if (c.ending == Ending::kReplaced) {
      EXPECT_EQ(kept_when_copied, before + kDropped2) << c.name;
      EXPECT_EQ(drive_.read("POP/JOHN.FLD"), kFirst + kLast) << c.name;
      EXPECT_EQ(keep.Kept("C/POP/JOHN.FLD"), before + kDropped2) << c.name;
      EXPECT_EQ(kept.messages(), 1u) << c.name;
      EXPECT_EQ(kept.bytes(), kDropped2.size()) << c.name;
      continue;
    }
    const bool wrote = c.ending == Ending::kOpenedMeanwhile || c.ending == Ending::kWrittenMeanwhile;
    EXPECT_EQ(drive_.read("POP/JOHN.FLD"), original + (wrote ? kNew : "")) << c.name;
    EXPECT_EQ(keep.Kept("C/POP/JOHN.FLD"), before) << c.name;
    EXPECT_EQ(std::filesystem::exists(keep.root() / keep.Runs().back() / "C/POP/JOHN.FLD"),
              c.earlier)
        << c.name << ": a kept file this rewrite made goes with it";
  }
}

// A kept file that cannot be written leaves the mailbox as it was, with one line that says
// why, and is no internal error; a preview only counts what would be kept and writes nothing.
TEST_F(MailboxRewriteTest, KeptMailThatCannotBeWrittenLeavesTheMailboxAsItWas) {
  const std::string original = kFirst + std::string(kDropped).append(4000, 'x') + "\n" + kLast;
  struct Case {
    const char* name;
    bool write;  // false: a preview
    bool limit;  // the file-size limit is below the kept bytes
    bool gone;   // the keep directory is gone
    std::string output;
  } cases[] = {
      {"file-size limit", true, true, false,
       "  + Unable to keep the mail purged from C:\\POP\\JOHN.FLD (the kept file would pass the "
       "file-size limit); left as it was.\r\n"},
      {"keep directory gone", true, false, true,
       "  + Unable to keep the mail purged from C:\\POP\\JOHN.FLD (the keep directory is gone); "
       "left as it was.\r\n"},
      {"preview", false, false, false, ""},
  };
  filesys::LetWritesFailAtSizeLimit();
  for (const Case& c : cases) {
    testing::TempKeep keep;
    drive_.write("POP/JOHN.FLD", original);
    if (c.gone) std::filesystem::remove_all(keep.root());
    const auto kept_owner =
        std::make_shared<KeptMessages>("C:\\POP\\JOHN.FLD", "the mail purged from", c.write);
    KeptMessages& kept = *kept_owner;
    RewriteSteps steps;
    steps.kept = kept_owner;
    steps.copy = [&](const RewriteNames&, filesys::DosFile& mailbox, RepairedCopy& copy) {
      const CopyEnd end = DropMarkedAndKeep(mailbox, copy, kept);
      return c.write ? end : CopyEnd::kUnchanged;
    };
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    if (c.limit) {
      struct rlimit low = saved;
      low.rlim_cur = 1000;
      ::setrlimit(RLIMIT_FSIZE, &low);
    }
    base::ResetInternalErrors();
    bool replaced = true;
    const std::string output = Rewrite(steps, &replaced);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(output, c.output) << c.name;
    EXPECT_FALSE(replaced) << c.name;
    EXPECT_EQ(base::InternalErrorCount(), 0) << c.name;
    ExpectOnlyTheFolderFile(c.name);
    EXPECT_EQ(drive_.read("POP/JOHN.FLD"), original) << c.name;
    EXPECT_EQ(keep.Kept("C/POP/JOHN.FLD"), "") << c.name;
    if (!c.write) {
      EXPECT_TRUE(keep.Runs().empty()) << c.name << ": a preview writes nothing";
      EXPECT_EQ(kept.messages(), 1u) << c.name;
      EXPECT_EQ(kept.bytes(), kDropped.size() + 4001) << c.name;
    }
  }
}

// Each step of the rewrite whose host call fails (in-process, through the layer's host-call
// seam): the lock, the busy file's open and lease, the copy's traits, the exchange that puts
// the copy in the busy file's place, the erase of the original after it, the bring-in. The
// report line, the files afterwards, and the mailbox after the next run's state sweep: every
// message that is not dropped is there once, and nothing beside it.
TEST_F(MailboxRewriteTest, EachStepThatFailsEndsAsItSays) {
  using filesys::HostCall;
  const std::string original = kFirst + kDropped + kLast;
  const std::string purged = kFirst + kLast;
  const std::string no_traits =
      "  + Error: unable to give the copy of C:\\POP\\JOHN.FLD the mailbox's owner, mode and "
      "attributes; left as it was.\r\n";
  const std::string rename_by_hand =
      "  + Error: Unable to rename temporary mailbox file.\r\n"
      "    Please manually rename \"C:\\POP\\JOHN.BSY\" as \"C:\\POP\\JOHN.FLD\"\r\n";
  struct Case {
    const char* name;
    filesys::HostFault fault;
    std::string output;
    bool replaced;
    std::map<std::string, std::string> files;  // POP/ afterwards
  } cases[] = {
      {"lock refused",
       filesys::FailCall(HostCall::kRename, EACCES, 1, "*/POP/JOHN.FLD"),
       "  + Error: unable to lock mailbox C:\\POP\\JOHN.FLD\r\n",
       false,
       {{"JOHN.FLD", original}}},
      {"busy file's open",
       filesys::FailCall(HostCall::kOpen, EMFILE, 1, "*/POP/JOHN.BSY"),
       "Internal Error 4 at 530 PLEASE REPORT!\r\n",
       false,
       {{"JOHN.FLD", original}}},
      {"no lease to be had",
       filesys::FailCall(HostCall::kLock, EINVAL, 1, "*/POP/JOHN.BSY", 0),
       kNoLeases,
       true,
       {{"JOHN.FLD", purged}}},
      {"copy's attributes",
       filesys::FailCall(HostCall::kSetAttr, ENOSPC, 1, "*/POP/JOHN.BAK"),
       no_traits,
       false,
       {{"JOHN.FLD", original}}},
      {"copy's mode",
       filesys::FailCall(HostCall::kOwner, EPERM, 1, "*/POP/JOHN.BAK", 0),
       no_traits,
       false,
       {{"JOHN.FLD", original}}},
      {"original's attributes",
       filesys::FailCall(HostCall::kGetAttr, EIO, 1, "*/POP/JOHN.BSY", 0),
       no_traits,
       false,
       {{"JOHN.FLD", original}}},
      {"exchange",
       filesys::FailCall(HostCall::kRename, EIO, 1, "*/POP/JOHN.BAK"),
       "",
       false,
       {{"JOHN.FLD", original}}},
      // The copy holds the mail; the original stays under the copy's name for the next sweep.
      {"original's erase",
       filesys::FailCall(HostCall::kUnlink, EIO, 1, "*/POP/JOHN.BAK"),
       "",
       true,
       {{"JOHN.FLD", purged}, {"JOHN.BAK", original}}},
      {"bring-in",
       filesys::FailCall(HostCall::kRename, EIO, 2, "*/POP/JOHN.FLD"),
       rename_by_hand,
       true,
       {{"JOHN.BSY", purged}}},
  };
  // The files in POP/ with their bytes.
  const auto files = [&] {
    std::map<std::string, std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(drive_.host("POP"))) {
      const std::string name = entry.path().filename().string();
      found[name] = drive_.read("POP/" + name);
    }
    return found;
  };
  config::MailboxDirs = {"C:\\POP\\"};
  for (const Case& c : cases) {
    std::filesystem::remove_all(drive_.host("POP"));
    drive_.write("POP/JOHN.FLD", original);
    // An attribute of the mailbox's own, which the copy must carry.
    ASSERT_EQ(::setxattr(drive_.host("POP/JOHN.FLD").c_str(), "user.note", "kept", 4, 0), 0);
    base::ResetInternalErrors();
    base::StartReport();
    bool failed = false;
    filesys::HostFault fault = c.fault;
    fault.before = [&](const std::string&) { failed = true; };
    bool replaced = !c.replaced;
    EXPECT_EQ(Rewrite({}, &replaced, std::nullopt, {fault}), c.output) << c.name;
    EXPECT_TRUE(failed) << c.name << ": the call was never made";
    EXPECT_EQ(replaced, c.replaced) << c.name;
    EXPECT_EQ(files(), c.files) << c.name;
  }
}

}  // namespace
}  // namespace boxmend::messages
