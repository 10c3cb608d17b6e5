#include "housekeeping/folder_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/run_end.h"
#include "base/run_options.h"
#include "filesys/dos_paths.h"
#include "filesys/kept_mail.h"
#include "messages/purge.h"
#include "test_support.h"

namespace boxmend::housekeeping {
namespace {

using namespace std::string_literals;
using testing::TempDrive;

// The DOS path the check is given; the temporary drive holds the same file as POP/JOHN.FLD.
constexpr const char* kFolder = "C:\\POP\\JOHN.FLD";
constexpr const char* kNotMbox = "  + Error: C:\\POP\\JOHN.FLD is not MBOX format! (Corrupt?)\r\n";
constexpr const char* kHint = "    (Use the /F command line switch to attempt to fix.)\r\n";
constexpr const char* kRepair = "    Attempting to repair.\r\n";
// Printed after kRepair when /F was given but the search reached the end of the file without
// finding a place to cut back to.
constexpr const char* kNoSeparator =
    "    No message separator found; the file is set aside unchanged.\r\n";

// Runs the check on POP\JOHN.FLD holding content; answers the console output.
std::string Check(const TempDrive& drive, const std::string& content, bool fix,
                  bool debug = false) {
  drive.write("POP/JOHN.FLD", content);
  // Starting from default options keeps a switch set by an earlier test out of this run.
  base::Options = {};
  base::Options.FixCorruption = fix;
  base::Options.Debug = debug;
  base::Options.Verbose = debug;
  // Reset before the run, so a test may read InternalErrorCount() after Check returns and see this
  // run's errors alone.
  base::ResetInternalErrors();
  // The CheckEnd answer is dropped here; a test that needs it calls Checkpop itself.
  std::string output = testing::ConsoleOutput([] { Checkpop(kFolder); });
  base::Options = {};
  return output;
}

// The mailbox files left in POP, by extension.
std::string Leftovers(const TempDrive& drive) {
  std::string found;
  // The names come out in this fixed order with a blank between them, so a folder file beside a
  // bad one reads "FLD BAD". Comparing with a single name therefore also proves that the other
  // three are gone.
  for (const char* ext : {"FLD", "BSY", "BAD", "WRK"}) {
    if (drive.exists("POP/JOHN."s + ext)) found += std::string(found.empty() ? "" : " ") + ext;
  }
  return found;
}

// The first five bytes must be "From " in exactly that case. A final CR, Ctrl-Z or NUL is replaced
// by LF, so nine bytes ending in NUL stay nine; another final byte that is no LF is kept and gets
// one behind it, so the eight bytes of "From a\nb" become nine. With fix set, whatever stands
// before the first "From " at a line start is cut off.
TEST(CheckpopTest, FormatAndEnding) {
  struct Case {
    const char* name;
    std::string content;
    bool fix;
    const char* files;  // which of FLD BSY BAD WRK are left
    std::string result;  // content of the one file left
    std::string output;
  } cases[] = {
      {"well formed", "From a\r\nb\r\n", false, "FLD", "From a\r\nb\r\n", ""},
      {"CR at the end is overwritten", "From a\r\nb\r", false, "FLD", "From a\r\nb\n", ""},
      {"Ctrl-Z at the end is overwritten", "From a\nb\n\x1a", false, "FLD", "From a\nb\n\n", ""},
      {"NUL at the end is overwritten", "From a\nb\0"s, false, "FLD", "From a\nb\n", ""},
      {"a letter gets an LF after it", "From a\nb", false, "FLD", "From a\nb\n", ""},
      {"byte 127 gets an LF after it", "From a\n\x7f", false, "FLD", "From a\n\x7f\n", ""},
      {"byte 200 gets an LF after it", "From a\n\xc8", false, "FLD", "From a\n\xc8\n", ""},
      {"exactly the separator", "From ", false, "FLD", "From \n", ""},
      {"one byte is set aside untouched", "F", false, "BAD", "F", std::string(kNotMbox) + kHint},
      {"shorter than the separator", "From", false, "BAD", "From",
       std::string(kNotMbox) + kHint},
      {"lower-case separator", "from a\nb\n", false, "BAD", "from a\nb\n",
       std::string(kNotMbox) + kHint},
      {"capital separator", "FROM a\nb\n", false, "BAD", "FROM a\nb\n",
       std::string(kNotMbox) + kHint},
      {"stray bytes without /F", "xx\nFrom a\n", false, "BAD", "xx\nFrom a\n",
       std::string(kNotMbox) + kHint},
      {"stray bytes cut back with /F", "\x1a\0junk\r\nFrom a\r\nb\r\nFrom c\r\nd\r\n"s, true,
       "FLD", "From a\r\nb\r\nFrom c\r\nd\r\n", std::string(kNotMbox) + kRepair},
      {"cut back, then the ending repaired", "junk\nFrom a\nb", true, "FLD", "From a\nb\n",
       std::string(kNotMbox) + kRepair},
      {"a separator right after the head", "\nFrom a\n", true, "FLD", "From a\n",
       std::string(kNotMbox) + kRepair},
      {"From in the middle of a line is no separator", "junk From a\n", true, "BAD",
       "junk From a\n", std::string(kNotMbox) + kRepair + kNoSeparator},
      {"From after a lone CR is no separator", "junk\rFrom a\n", true, "BAD", "junk\rFrom a\n",
       std::string(kNotMbox) + kRepair + kNoSeparator},
      {"a one-byte file with /F keeps its byte", "x", true, "BAD", "x",
       std::string(kNotMbox) + kRepair + kNoSeparator},
  };
  for (const Case& c : cases) {
    // A fresh drive for each case, because a JOHN.BAD left by the case before would keep the next
    // mailbox from being set aside.
    TempDrive drive;
    const std::string output = Check(drive, c.content, c.fix);
    EXPECT_EQ(output, c.output) << c.name;
    // Has to stop the test on a mismatch: the next line builds its file name from c.files and
    // would read a file that is not there.
    ASSERT_EQ(Leftovers(drive), c.files) << c.name;
    EXPECT_EQ(drive.read("POP/JOHN."s + c.files), c.result) << c.name;
  }
}

TEST(CheckpopTest, MissingAndEmptyFilesAreLeftAlone) {
  TempDrive drive;
  drive.write("POP/JOHN.FLD", "");
  const std::string output = testing::ConsoleOutput([] {
    // The run gives such a file none of the phases after the check.
    EXPECT_FALSE(Checkpop(kFolder).mail);
    EXPECT_FALSE(Checkpop("C:\\POP\\NOBODY.FLD").mail);
  });
  EXPECT_EQ(output, "");
  EXPECT_EQ(Leftovers(drive), "FLD");
  // A lock refused is no missing file: the phases after the check still run.
  drive.write("POP/JOHN.FLD", "From a\n");
  drive.write("POP/JOHN.BSY", "From b\n");
  EXPECT_TRUE(Checkpop(kFolder).mail);
}

// Both mailboxes are seven bytes long. The one ending in CR (13) has that byte overwritten and
// stays at 7; the one ending in b (98) has an LF added and grows to 8.
TEST(CheckpopTest, DebugLinesOfTheEndingRepair) {
  struct Case {
    std::string content;
    std::string lines;
  } cases[] = {
      {"From a\r",
       "[V]   Adding termination to C:\\POP\\JOHN.FLD\r\n[D] Ending byte was ASCII 13\r\n"
       "[D] Length of file was 7\r\n[D] Length of file is 7\r\n"},
      {"From ab",
       "[V]   Adding termination to C:\\POP\\JOHN.FLD\r\n[D] Ending byte was ASCII 98\r\n"
       "[D] Length of file was 7\r\n[D] Length of file is 8\r\n"},
  };
  for (const Case& c : cases) {
    TempDrive drive;
    const std::string output = Check(drive, c.content, false, true);
    // The expected lines are looked for as one unbroken block, which fixes their order but allows
    // other debug output around them.
    EXPECT_NE(output.find(c.lines), std::string::npos) << c.content << "\n" << output;
  }
}

// The cut-back search reads 8192 bytes at a time after the five-byte head; the separator's
// LF and its "From " are put on every side of the first two chunk boundaries.
TEST(CheckpopTest, SeparatorAcrossChunkBoundaries) {
  // The second separator lies far behind the first, so a search that missed the first and cut at
  // the second would leave a visibly shorter mailbox.
  const std::string body = "From a\r\n" + std::string(20000, 'm') + "\r\nFrom b\r\nend\r\n";
  for (std::size_t boundary : {5u + 8192u, 5u + 2 * 8192u}) {
    // For the boundary at 8197 the LF moves from 8190, where the whole separator ends just before
    // the boundary, to 8198, the second byte of the next chunk. At 8196 the LF is the last byte of
    // one chunk and the F the first of the next.
    for (std::size_t lf_at = boundary - 7; lf_at <= boundary + 1; ++lf_at) {
      TempDrive drive;
      const std::string content = std::string(lf_at, 'x') + "\n" + body;
      Check(drive, content, true);
      ASSERT_EQ(Leftovers(drive), "FLD") << "LF at " << lf_at;
      // Compared inside EXPECT_TRUE so that a failure does not print two strings of 20000 bytes.
      EXPECT_TRUE(drive.read("POP/JOHN.FLD") == body) << "LF at " << lf_at;
    }
  }
}

TEST(CheckpopTest, LargeFileWithoutSeparatorIsSetAsideWhole) {
  TempDrive drive;
  std::string content = "x";
  // "From" stands only at line ends, and the text comes to about 46900 bytes, so the search has to
  // pass more than five chunks before it gives up. Nothing may be lost from the file by then.
  for (int i = 0; i < 3000; ++i) content += "line " + std::to_string(i) + " From\r\n";
  Check(drive, content, true);
  ASSERT_EQ(Leftovers(drive), "BAD");
  EXPECT_TRUE(drive.read("POP/JOHN.BAD") == content);
}

// An existing JOHN.BAD is not overwritten. The mailbox cannot take that name, so it keeps its mail
// under the busy name and the console says that it was not unlocked.
TEST(CheckpopTest, MarkBadRefusedLeavesTheMailboxBusy) {
  TempDrive drive;
  drive.write("POP/JOHN.BAD", "an older bad file");
  const std::string output = Check(drive, "bad\n", false);
  EXPECT_EQ(output, std::string(kNotMbox) + kHint +
                        "  + Error: Unable to unlock C:\\POP\\JOHN.FLD\r\n");
  EXPECT_EQ(drive.read("POP/JOHN.BSY"), "bad\n");
  EXPECT_EQ(drive.read("POP/JOHN.BAD"), "an older bad file");
}

TEST(CheckpopTest, FailedRepairReturnsTheMailboxWhole) {
  // A read-only work file left from elsewhere cannot be replaced: the repair is abandoned
  // with an internal error and the mailbox goes back to its folder file as it was.
  TempDrive drive;
  drive.write("POP/JOHN.WRK", "someone else's");
  std::filesystem::permissions(drive.host("POP/JOHN.WRK"), std::filesystem::perms::owner_read);
  const std::string content = "junk\nFrom a\nb\n";
  const std::string output = Check(drive, content, true);
  EXPECT_EQ(output, std::string(kNotMbox) + kRepair + "Internal Error 5 at 420 PLEASE REPORT!\r\n");
  EXPECT_EQ(base::InternalErrorCount(), 1);
  EXPECT_EQ(drive.read("POP/JOHN.FLD"), content);
  // The lock must be given up as well: a busy file left behind would keep the mailbox locked after
  // the failed repair.
  EXPECT_FALSE(drive.exists("POP/JOHN.BSY"));
  EXPECT_EQ(drive.read("POP/JOHN.WRK"), "someone else's");
}

TEST(CheckpopTest, ReadOnlyFolderFileThatNeedsNoRepairIsNoError) {
  TempDrive drive;
  drive.write("POP/JOHN.FLD", "From a\nb\n");
  // Check writes the file and runs in one step, with no moment to make it read-only in between, so
  // this test calls Checkpop directly. The content already ends in LF and needs no write.
  std::filesystem::permissions(drive.host("POP/JOHN.FLD"), std::filesystem::perms::owner_read);
  base::ResetInternalErrors();
  const std::string output = testing::ConsoleOutput([] { Checkpop(kFolder); });
  EXPECT_EQ(output, "");
  EXPECT_EQ(base::InternalErrorCount(), 0);
  EXPECT_EQ(drive.read("POP/JOHN.FLD"), "From a\nb\n");
}

// Where the run keeps mail, the bytes a cut-back takes off go to the kept file behind a
// separator of their own, on the disk before the cut-back copy replaces the mailbox; a
// cut-back that cannot keep them, or fails after it did, leaves the mailbox as it was and
// nothing kept.
TEST(CheckpopTest, TheBytesACutBackTakesOffAreKept) {
  const std::string stray = "\x1a\0junk\r\n"s;
  const std::string mail = "From a\r\nb\r\nFrom c\r\nd\r\n";
  struct Case {
    const char* name;
    bool gone;          // the keep directory is gone
    bool blocked_work;  // a read-only work file is in the way
    std::string mailbox;
    bool kept;
    std::string output;
  } cases[] = {
      {"kept", false, false, mail, true, std::string(kNotMbox) + kRepair},
      {"keep directory gone", true, false, stray + mail, false,
       std::string(kNotMbox) + kRepair +
           "  + Unable to keep the bytes cut from the start of C:\\POP\\JOHN.FLD (the keep "
           "directory is gone); left as it was.\r\n"},
      {"the cut-back fails", false, true, stray + mail, false,
       std::string(kNotMbox) + kRepair + "Internal Error 5 at 420 PLEASE REPORT!\r\n"},
  };
  for (const Case& c : cases) {
    TempDrive drive;
    testing::TempKeep keep;
    if (c.gone) std::filesystem::remove_all(keep.root());
    if (c.blocked_work) {
      drive.write("POP/JOHN.WRK", "someone else's");
      std::filesystem::permissions(drive.host("POP/JOHN.WRK"), std::filesystem::perms::owner_read);
    }
    EXPECT_EQ(Check(drive, stray + mail, true), c.output) << c.name;
    EXPECT_EQ(drive.read("POP/JOHN.FLD"), c.mailbox) << c.name;
    EXPECT_FALSE(drive.exists("POP/JOHN.BSY")) << c.name;
    EXPECT_EQ(keep.Kept("C/POP/JOHN.FLD"), c.kept ? filesys::KeptStraySeparator() + stray : "")
        << c.name;
  }
}

// The check hands its lock on to the purge that follows it, with the busy file open when it
// only read it: the report, in every mode, and the files are those of a check that unlocks
// the mailbox and a purge that locks it again.
TEST(CheckpopTest, ALockHandedOnToThePurgeChangesNothingThatShows) {
  const std::string kept = "From a@x Mon Jan  1 12:00:00 2001\nX: kept\n\nbody\n";
  const std::string dropped = "From b@x Mon Jan  1 12:00:00 2001 [|d|]\nX: dropped\n\nbody\n";
  struct Case {
    const char* name;
    std::string mailbox;
    std::map<std::string, std::string> beside;  // other files in the directory
    bool read_only;
    bool handed_on;
  } cases[] = {
      {"nothing to drop", kept + kept, {}, false, true},
      {"mail dropped", kept + dropped + kept, {}, false, true},
      {"everything dropped", dropped, {}, false, true},
      {"ending repaired first", kept + dropped + "tail\r", {}, false, true},
      {"stale lock marker and copy",
       kept + dropped,
       {{"JOHN.LCK", "lock"}, {"JOHN.BAK", "stale"}},
       false,
       true},
      {"read-only", kept + dropped, {}, true, true},
      {"set aside by the check", "garbage\n", {}, false, false},
  };
  // The directory's files with their bytes.
  const auto files = [](const TempDrive& drive) {
    std::map<std::string, std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(drive.host("POP"))) {
      const std::string name = entry.path().filename().string();
      found[name] = drive.read("POP/" + name);
    }
    return found;
  };
  // The free space in a debug line is the disk's, which other programs change.
  const auto without_free_space = [](std::string output) {
    const std::size_t at = output.find(" reports at least ");
    if (at != std::string::npos) output.erase(at, output.find('\n', at) - at);
    return output;
  };
  for (const Case& c : cases) {
    for (const int mode : {0, 1, 2}) {
      const std::string name = std::string(c.name) + ", mode " + std::to_string(mode);
      std::string output[2];
      std::map<std::string, std::string> left[2];
      for (const bool hand_on : {false, true}) {
        TempDrive drive;
        drive.write("POP/JOHN.FLD", c.mailbox);
        for (const auto& [file, bytes] : c.beside) drive.write("POP/" + file, bytes);
        if (c.read_only) ::chmod(drive.host("POP/JOHN.FLD").c_str(), 0444);
        filesys::ForgetDirectoryIndex();
        base::Options = {};
        base::Options.Verbose = mode >= 1;
        base::Options.Debug = mode == 2;
        base::ResetInternalErrors();
        bool handed = false;
        output[hand_on] = without_free_space(testing::ConsoleOutput([&] {
          Checked checked = Checkpop(kFolder, hand_on);
          handed = checked.locked.has_value();
          if (checked.locked) {
            messages::Purgepop(std::move(*checked.locked), 30, 7);
          } else {
            messages::Purgepop(kFolder, 30, 7);
          }
        }));
        base::Options = {};
        EXPECT_EQ(handed, hand_on && c.handed_on) << name;
        for (const char* file : {"JOHN.FLD", "JOHN.BSY"}) {
          if (drive.exists("POP/"s + file)) ::chmod(drive.host("POP/"s + file).c_str(), 0644);
        }
        left[hand_on] = files(drive);
        EXPECT_EQ(base::InternalErrorCount(), 0) << name;
      }
      EXPECT_EQ(output[1], output[0]) << name;
      EXPECT_EQ(left[1], left[0]) << name;
      EXPECT_EQ(left[1].count("JOHN.BSY"), 0u) << name;
    }
  }
}

}  // namespace
}  // namespace boxmend::housekeeping
