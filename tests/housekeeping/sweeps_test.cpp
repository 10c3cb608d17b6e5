/*
 * Runs the index sweep, the state sweep and the stranded-index check on a temporary drive, then
 * compares the console text and the files left behind with what is expected. Prepare fills POP,
 * Run makes one call with the console captured, and Names or drive_.read looks at the result, so
 * they are used in that order. The code under test reads the global options and mailbox list,
 * which the fixture and the tests set beforehand. Further tests make the directory refuse changes,
 * or kill a purge in a child process and let the state sweep repair what it left.
 */
#include "housekeeping/sweeps.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/run_end.h"
#include "base/run_options.h"
#include "config/mailbox_list.h"
#include "filesys/dos_paths.h"
#include "filesys/host_faults.h"
#include "messages/purge.h"
#include "messages/rewrite_points.h"
#include "test_support.h"

namespace boxmend::housekeeping {
namespace {

enum class Phase { kIndex, kState, kStranded };

struct FileSpec {
  std::string name;  // below POP/
  std::string bytes;
  // Mode 0444 does not stop a POSIX host from unlinking or renaming a file, since that depends on
  // the directory. A refusal expected for such a file therefore has to come from the program's own
  // check of the file.
  bool read_only = false;
};

struct SweepCase {
  const char* name;
  Phase phase;
  std::vector<FileSpec> files;
  std::string output;
  std::vector<std::string> left;  // the names in POP/ afterwards, in sorted order
  std::vector<std::string> directories = {"C:\\POP\\"};
};

class SweepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The options and the error state are globals, so without these resets a test would start with
    // whatever the one before it left.
    base::Options = base::RunOptions{};
    base::ResetInternalErrors();
  }
  void TearDown() override { config::MailboxDirs.clear(); }

  std::string Run(Phase phase) {
    std::string output = testing::ConsoleOutput([phase] {
      switch (phase) {
        case Phase::kIndex:
          IndexSweep();
          break;
        case Phase::kState:
          StateSweep();
          break;
        case Phase::kStranded:
          // This stays set after the call, so the options must be reset before the next case. The
          // check gets its directory as an argument, while the two sweeps take none.
          base::Options.RemoveIndex = false;
          StrandedIndexCheck("C:\\POP\\");
          break;
      }
    });
    // Prepare changes POP directly on the host, so what filesys remembers of the directory is
    // dropped before the next case is set up.
    filesys::ForgetDirectoryIndex();
    return output;
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    // The iterator yields dot files too, so .MARY.BSY shows up here although the sweep does not
    // list it. Its order is unspecified, hence the sort before comparing with the sorted
    // expectation.
    for (const auto& entry : std::filesystem::directory_iterator(drive_.host("POP"))) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  void Prepare(const std::vector<FileSpec>& files) {
    // One drive serves all cases of a loop, so POP is emptied first; a leftover file would change
    // both the output and the names of the next case.
    std::filesystem::remove_all(drive_.host("POP"));
    drive_.mkdir("POP");
    for (const FileSpec& file : files) {
      drive_.write("POP/" + file.name, file.bytes);
      // The mode is set after the write, because a file that is already read-only could not be
      // filled by an ordinary user.
      if (file.read_only) ::chmod(drive_.host("POP/" + file.name).c_str(), 0444);
    }
  }

  testing::TempDrive drive_;
};

// No line end here, because the heading depends on the number of directories: one gives "path" and
// "\r\n", two give "paths" through the "s\r\n" that the case appends.
const char* const kIndexHead = "* Removing all index files in the following path";
const char* const kStateHead = "* Searching for dual state and locked mailboxes\r\n";
const char* const kStrandedHead = "* Scanning for stranded IDX files (IDX with no matching FLD)\r\n";

TEST_F(SweepsTest, EveryLineOfEveryPhase) {
  // What counts is which files share a base name. MARY.WRK alone is restored as MARY.FLD, but
  // JOHN.WRK beside JOHN.BSY is erased, and the index sweep leaves the busy file locked. For the
  // stranded check only a .FLD counts, so KATE.IDX is reported even with KATE.BSY present.
  // MAVOLANG.IDX is expected to survive without being read-only, unlike X.IDX. Where JOHN's merge
  // fails, MARY.BSY must still be unlocked, so one bad mailbox does not end the sweep.
  const SweepCase cases[] = {
      {"index sweep of one directory",
       Phase::kIndex,
       {{"JOHN.FLD", "From a\n"}, {"JOHN.IDX", "i"}, {"JOHN.WRK", "w"}, {"MARY.IDX", "i"}},
       std::string(kIndexHead) + "\r\n   + C:\\POP\\\r\n",
       {"JOHN.FLD"}},
      {"index sweep of two directories, one missing",
       Phase::kIndex,
       {{"JOHN.IDX", "i"}},
       std::string(kIndexHead) + "s\r\n   + C:\\POP\\\r\n   + C:\\NONE\\\r\n",
       {},
       {"C:\\POP\\", "C:\\NONE\\"}},
      {"work copy that cannot be erased",
       Phase::kIndex,
       {{"JOHN.FLD", "From a\n"}, {"JOHN.WRK", "w", true}},
       std::string(kIndexHead) + "\r\n   + C:\\POP\\\r\n" +
           "   - Warning: unable to erase \"C:\\POP\\JOHN.WRK\"\r\n",
       {"JOHN.FLD", "JOHN.WRK"}},
      {"index file that cannot be erased",
       Phase::kIndex,
       {{"MAVOLANG.IDX", "server"}, {"X.IDX", "i", true}},
       std::string(kIndexHead) + "\r\n   + C:\\POP\\\r\n" +
           "   - Warning: unable to erase C:\\POP\\MAVOLANG.IDX\r\n" +
           "   - Warning: unable to erase C:\\POP\\X.IDX\r\n",
       {"MAVOLANG.IDX", "X.IDX"}},
      {"lone work copy is the mailbox",
       Phase::kIndex,
       {{"MARY.WRK", "From m\n"}, {"JOHN.BSY", "From j\n"}, {"JOHN.WRK", "w"}},
       std::string(kIndexHead) + "\r\n   + C:\\POP\\\r\n" +
           "   + Restoring C:\\POP\\MARY.WRK as C:\\POP\\MARY.FLD\r\n",
       {"JOHN.BSY", "MARY.FLD"}},
      {"state sweep: companions erased, stranded busy file unlocked",
       Phase::kState,
       {{"JOHN.FLD", "From a\n"},
        {"JOHN.BAK", "b"},
        {"JOHN.WRK", "w"},
        {"MARY.BSY", "From m\n"},
        {"MARY.LCK", ""},
        {"MARY.BAK", "b"}},
       std::string(kStateHead) + "   + Unlocking C:\\POP\\MARY.BSY\r\n",
       {"JOHN.FLD", "MARY.FLD"}},
      {"lone temporary copy is the mailbox",
       Phase::kState,
       {{"JOHN.BAK", "From j\n"}, {"KATE.WRK", "From k\n"}, {"MARY.FLD", "From m\n"}},
       std::string(kStateHead) + "   + Restoring C:\\POP\\JOHN.BAK as C:\\POP\\JOHN.FLD\r\n" +
           "   + Restoring C:\\POP\\KATE.WRK as C:\\POP\\KATE.FLD\r\n",
       {"JOHN.FLD", "KATE.FLD", "MARY.FLD"}},
      {"dual state merged, its index erased",
       Phase::kState,
       {{"JOHN.BSY", "From b\n"}, {"JOHN.FLD", "From f\n"}, {"JOHN.IDX", "i"}},
       std::string(kStateHead) + "   + Dual state C:\\POP\\JOHN.BSY/.FLD fixed\r\n",
       {"JOHN.FLD"}},
      {"dual state whose index cannot be erased",
       Phase::kState,
       {{"JOHN.BSY", "From b\n"}, {"JOHN.FLD", "From f\n"}, {"JOHN.IDX", "i", true}},
       std::string(kStateHead) + "   + Dual state C:\\POP\\JOHN.BSY/.FLD fixed\r\n" +
           "   * Error: unable to remove \"C:\\POP\\JOHN.IDX\"\r\n",
       {"JOHN.FLD", "JOHN.IDX"}},
      {"dual state whose merge fails goes on",
       Phase::kState,
       {{"JOHN.BSY", "From b\n", true}, {"JOHN.FLD", "From f\n"}, {"MARY.BSY", "From m\n"}},
       std::string(kStateHead) + "   + Dual state C:\\POP\\JOHN.BSY/.FLD fixed\r\n" +
           "Internal Error 5 at 430 PLEASE REPORT!\r\n   + Unlocking C:\\POP\\MARY.BSY\r\n",
       {"JOHN.BSY", "JOHN.FLD", "MARY.FLD"}},
      {"read-only lock marker stays, the mailbox is unlocked",
       Phase::kState,
       {{"MARY.BSY", "From m\n"}, {"MARY.LCK", "", true}},
       std::string(kStateHead) + "   + Unlocking C:\\POP\\MARY.BSY\r\n",
       {"MARY.FLD", "MARY.LCK"}},
      {"hidden busy file is not listed",
       Phase::kState,
       {{".MARY.BSY", "From m\n"}},
       kStateHead,
       {".MARY.BSY"}},
      {"stranded index files",
       Phase::kStranded,
       {{"JOHN.FLD", "From a\n"}, {"JOHN.IDX", "i"}, {"MARY.IDX", "i"}, {"KATE.BSY", "From k\n"},
        {"KATE.IDX", "i"}},
       std::string(kStrandedHead) + "   + Stranded C:\\POP\\KATE.IDX found without matching .FLD\r\n" +
           "   + Stranded C:\\POP\\MARY.IDX found without matching .FLD\r\n",
       {"JOHN.FLD", "JOHN.IDX", "KATE.BSY"}},
      {"stranded index file that cannot be erased",
       Phase::kStranded,
       {{"MAVOLANG.IDX", "server"}},
       std::string(kStrandedHead) +
           "   + Stranded C:\\POP\\MAVOLANG.IDX found without matching .FLD\r\n" +
           "   * Error: unable to remove C:\\POP\\MAVOLANG.IDX\r\n",
       {"MAVOLANG.IDX"}},
  };
  for (const SweepCase& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once per test, not once per case, so the globals are reset here as well; one case
    // changes RemoveIndex and another provokes an internal error.
    base::Options = base::RunOptions{};
    base::ResetInternalErrors();
    config::MailboxDirs = c.directories;
    Prepare(c.files);
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the trace above
    // names the case that failed.
    EXPECT_EQ(Run(c.phase), c.output);
    EXPECT_EQ(Names(), c.left);
  }
}

TEST_F(SweepsTest, RestoredCopiesKeepTheirMail) {
  config::MailboxDirs = {"C:\\POP\\"};
  Prepare({{"JOHN.BAK", "From j\nmail\n"}, {"MARY.WRK", "From m\nmail\n"}});
  Run(Phase::kState);
  // The table compares names only, so an empty JOHN.FLD would pass there; here the bytes must
  // match too.
  EXPECT_EQ(drive_.read("POP/JOHN.FLD"), "From j\nmail\n");
  EXPECT_EQ(drive_.read("POP/MARY.FLD"), "From m\nmail\n");
}

// The file system refuses every change in an immutable directory, even to root.
bool SetImmutable(const std::string& path, bool on) {
  // The flags belong to the directory's inode and are reached through a descriptor; opening for
  // reading is enough, and O_DIRECTORY makes the open fail on anything else.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    // The flags are read first and only one bit is changed, so others already set on the directory
    // survive. The result is false where the file system lacks these flags or the process may not
    // set this one.
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

TEST_F(SweepsTest, BusyFileThatCannotBeUnlocked) {
  config::MailboxDirs = {"C:\\POP\\"};
  Prepare({{"MARY.BSY", "From m\n"}});
  const std::string directory = drive_.host("POP").string();
  // The files must exist before this point, as nothing can be created afterwards. GTEST_SKIP
  // returns from the test, so a host without the feature does not count as a failure.
  if (!SetImmutable(directory, true)) GTEST_SKIP() << "no immutable directories here";
  const std::string output = Run(Phase::kState);
  // Lifted before any check, because the temporary drive could not be removed while the directory
  // is immutable.
  SetImmutable(directory, false);
  EXPECT_EQ(output, std::string(kStateHead) + "   + Unlocking C:\\POP\\MARY.BSY\r\n" +
                        "   - Warning: unable to unlock C:\\POP\\MARY.BSY\r\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"MARY.BSY"});
}

TEST_F(SweepsTest, LoneCopyThatCannotBeRestored) {
  config::MailboxDirs = {"C:\\POP\\"};
  Prepare({{"JOHN.BAK", "From j\n"}});
  const std::string directory = drive_.host("POP").string();
  if (!SetImmutable(directory, true)) GTEST_SKIP() << "no immutable directories here";
  const std::string output = Run(Phase::kState);
  SetImmutable(directory, false);
  EXPECT_EQ(output, std::string(kStateHead) +
                        "   + Restoring C:\\POP\\JOHN.BAK as C:\\POP\\JOHN.FLD\r\n" +
                        "   - Warning: unable to restore C:\\POP\\JOHN.BAK\r\n");
  // A failed restore must leave the only copy of the mail untouched under its old name.
  EXPECT_EQ(drive_.read("POP/JOHN.BAK"), "From j\n");
}

// The purge's rewrite of a mailbox, with mail delivered while it is busy (a new NAME.FLD)
// whatever step the rewrite is at, and the run killed after any step: after the run and the
// next one's state sweep, every message that was not dropped and the delivered one are in
// NAME.FLD, once. The kill is a real one: the run is a child process that ends there.
TEST_F(SweepsTest, WhatARewriteLeavesAtAnyStepIsPutRight) {
  using testing::RewritePoint;
  using Point = std::optional<RewritePoint>;
  // Each message has its own X: line, so counting that text counts the message. The second one
  // also carries [|d|] on its From line and is the one the purge is expected to drop.
  const std::string first = "From a@x Mon Jan  1 12:00:00 2001\nX: first\n\nbody\n";
  const std::string deleted = "From b@x Mon Jan  1 12:00:00 2001 [|d|]\nX: dropped\n\nbody\n";
  const std::string last = "From c@x Mon Jan  1 12:00:00 2001\nX: last\n\nbody\n";
  const std::string delivered = "From n@x Mon Jan  1 12:00:00 2001\nX: new\n\nbody\n";
  const std::string arrived =
      "  + Mail arrived in C:\\POP\\JOHN.FLD while the mailbox was busy; C:\\POP\\JOHN.BSY "
      "stays beside it until the next run merges the two.\r\n";
  struct Case {
    const char* name;
    Point delivery;  // where NAME.FLD appears
    Point kill;      // where the run ends
    bool drops;      // the mailbox holds a message to drop
    std::string output;
  } cases[] = {
      {"nothing delivered", std::nullopt, std::nullopt, true, ""},
      {"delivered while locked", RewritePoint::kLocked, std::nullopt, true, arrived},
      {"delivered once copied", RewritePoint::kCopied, std::nullopt, true, arrived},
      {"delivered once replaced", RewritePoint::kReplaced, std::nullopt, true, arrived},
      {"delivered, nothing to drop", RewritePoint::kLocked, std::nullopt, false, arrived},
      {"killed while locked", std::nullopt, RewritePoint::kLocked, true, ""},
      {"killed once copied", std::nullopt, RewritePoint::kCopied, true, ""},
      {"delivered, killed once copied", RewritePoint::kLocked, RewritePoint::kCopied, true, ""},
      {"killed once replaced", std::nullopt, RewritePoint::kReplaced, true, ""},
      {"delivered, killed once replaced", RewritePoint::kCopied, RewritePoint::kReplaced, true, ""},
  };
  config::MailboxDirs = {"C:\\POP\\"};
  const std::string pop = drive_.host("POP").string();
  const auto count = [](const std::string& text, const std::string& part) {
    std::size_t found = 0;
    // The search resumes one character after each match, so it moves forward and ends at npos. A
    // message merged twice would give 2 and fail the checks for exactly one.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++found;
    }
    return found;
  };
  for (const Case& c : cases) {
    Prepare({{"JOHN.FLD", first + (c.drops ? deleted : "") + last}});
    const auto deliver = [&] {
      // Append mode creates JOHN.FLD if it is missing and otherwise adds to its end, so a delivery
      // does not overwrite mail already there.
      std::ofstream(drive_.host("POP/JOHN.FLD"), std::ios::binary | std::ios::app) << delivered;
    };
    std::vector<filesys::HostFault> faults;
    // Both faults can be set for one run. In the two cases that have both, the delivery comes at
    // an earlier step than the kill, for example kLocked before kCopied.
    if (c.delivery) faults.push_back(testing::At(*c.delivery, deliver, pop));
    if (c.kill)
      faults.push_back(testing::At(
          *c.kill, [] { ::_exit(0); }, pop));
    filesys::ForgetDirectoryIndex();
    const auto purge = [&] {
      // The plan lives only inside this lambda, so the state sweep that follows runs without it.
      const filesys::FaultPlan plan(faults);
      messages::Purgepop("C:\\POP\\JOHN.FLD", 0, 0);
    };
    if (c.kill) {
      // The child works on the same host directory but has its own memory, so its death leaves the
      // parent just the files to go by, as after a real crash. _exit skips destructors, so the
      // child does not tear down the parent's temporary drive.
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        testing::ConsoleOutput(purge);
        ::_exit(1);  // a kill point never reached
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      // Status 0 comes from the kill point and 1 from a purge that ran to its end, so a case whose
      // point was not reached fails instead of passing as if nothing had been interrupted.
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
    } else {
      EXPECT_EQ(testing::ConsoleOutput(purge), c.output) << c.name;
    }
    // In the kill cases the child changed the directory unseen by this process, so the sweep has
    // to look at the disk afresh.
    filesys::ForgetDirectoryIndex();
    Run(Phase::kState);
    // Whatever the step, no busy file, work copy or backup may remain beside the mailbox.
    EXPECT_EQ(Names(), std::vector<std::string>{"JOHN.FLD"}) << c.name;
    const std::string mailbox = drive_.read("POP/JOHN.FLD");
    EXPECT_EQ(count(mailbox, "X: first"), 1u) << c.name;
    EXPECT_EQ(count(mailbox, "X: last"), 1u) << c.name;
    EXPECT_EQ(count(mailbox, "X: new"), c.delivery ? 1u : 0u) << c.name;
    // Dropped once the copy took the busy file's place; a kill before that may leave it.
    EXPECT_LE(count(mailbox, "X: dropped"), c.kill ? 1u : 0u) << c.name;
  }
}

}  // namespace
}  // namespace boxmend::housekeeping
