/*
 * Runs the directory rebuild on scratch drives and checks the console text and the files it
 * leaves, often against a description of the tree taken beforehand. A rebuild renames the source
 * to a temporary name (POP to POP.BAK), makes the source again, moves the entries back, renames
 * BSY files to FLD and removes the temporary directory. UnextendDirectory does this for one
 * directory, CompactDirectories for the configured list once it has seen that no server runs.
 * Further tests refuse, interrupt or fail single steps and check that the mail is still there.
 */
#include "compaction/compaction.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/run_options.h"
#include "compaction/tree_snapshot.h"
#include "config/control_file.h"
#include "config/mailbox_list.h"
#include "filesys/dos_paths.h"
#include "filesys/drives.h"
#include "filesys/host_faults.h"
#include "journal_records.h"
#include "test_support.h"

namespace boxmend::compaction {
namespace {

namespace fs = std::filesystem;
using boxmend::testing::DescribeTree;
using boxmend::testing::Files;
using boxmend::testing::Renamed;
using boxmend::testing::RunProgram;
using boxmend::testing::SetDosAttrib;
using boxmend::testing::Show;
using boxmend::testing::TempDrive;
using boxmend::testing::TreeDescription;
using boxmend::testing::WriteFiles;
using boxmend::testing::WriteStore;

// The elapsed seconds of a rebuild this small are 0, or 1 on a slow machine; never a day.
std::string with_seconds_masked(const std::string& output) {
  // The pattern accepts a single 0 or 1 only, so a larger figure such as 12 stays in the text and
  // fails the comparison instead of being masked. Being static, the expression is built once for
  // all calls.
  static const std::regex seconds("It took [01] second\\(s\\)");
  return std::regex_replace(output, seconds, "It took N second(s)");
}

// The control file path and the mailbox list are globals that the tests overwrite, so the fixture
// saves both before a test and puts them back after it, even when an assertion ended the test
// early.
class CompactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_control_file_ = config::ControlFilePath;
    saved_dirs_ = config::MailboxDirs;
    base::Options.Compact = true;
    // CompactDirectories looks for the server's marker beside this file. A test that writes
    // MAVO/TMP/TEMP000.$$$ therefore has a running server, and the others do not.
    config::ControlFilePath = "C:\\MAVO\\MAVO.CTL";
  }
  void TearDown() override {
    config::ControlFilePath = saved_control_file_;
    config::MailboxDirs = saved_dirs_;
  }

  // Must stay declared before output_: members are initialised in order of declaration, and
  // output_ is a reference to the text this object holds.
  testing::CapturedConsole console_{base::RunOptions{}};
  std::string& output_ = console_.text();
  std::string saved_control_file_;
  std::vector<std::string> saved_dirs_;
};

// An extension of at most three characters is replaced, and a longer one is kept with BAK added:
// USER.LONG becomes USER.LONG.BAK. In USER..AB the cut falls at the first of the two dots, giving
// USER.BAK. A dot in a parent directory, as in A.B\C, does not count. A source that already ends
// in BAK gets $$$, since the temporary name must differ from the source's.
TEST(TemporaryDirectoryNameTest, ExtensionBecomesBakOrDollars) {
  struct Case {
    const char* source;
    const char* temporary;
  } cases[] = {
      {"C:\\MAVO\\USER", "C:\\MAVO\\USER.BAK"},
      {"C:\\MAVO\\USER.OLD", "C:\\MAVO\\USER.BAK"},
      {"C:\\MAVO\\USER.BAK", "C:\\MAVO\\USER.$$$"},
      {"C:\\MAVO\\USER.$$$", "C:\\MAVO\\USER.BAK"},
      {"C:\\MAVO\\USER.B", "C:\\MAVO\\USER.BAK"},
      {"C:\\MAVO\\USER.", "C:\\MAVO\\USER.BAK"},
      {"C:\\MAVO\\USER..AB", "C:\\MAVO\\USER.BAK"},
      {"C:\\MAVO\\USER.LONG", "C:\\MAVO\\USER.LONG.BAK"},
      {"C:\\MAVO.D\\POP", "C:\\MAVO.D\\POP.BAK"},
      {"C:\\A.B\\C", "C:\\A.B\\C.BAK"},
      {"C:\\A.BAK\\C", "C:\\A.BAK\\C.BAK"},
      {"USER.BAK", "USER.$$$"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TemporaryDirectoryName(c.source), c.temporary) << c.source;
  }
}

TEST(ElapsedSecondsTest, RoundedStartAndMidnight) {
  struct Case {
    double start;
    double now;
    std::int64_t seconds;
  } cases[] = {
      {10, 10.4, 0},   {11, 10.6, 0},   {11, 10.5, 0},       {100, 105.5, 6},
      {86399, 0.4, 1}, {86400, 0.2, 0}, {86000, 399.6, 800}, {0, 86399.0, 86399},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ElapsedSeconds(c.start, c.now), c.seconds) << c.start << " -> " << c.now;
  }
}

// The directory is taken from the control file's path, with or without a drive letter. IDLE has a
// TMP directory with a different $$$ file in it, which shows that the marker's exact name matters
// and not the directory or the extension.
TEST(ServerRunningTest, MarkerBesideTheControlFile) {
  TempDrive drive;
  drive.write("MAVO/TMP/TEMP000.$$$", "");
  drive.write("IDLE/TMP/OTHER.$$$", "");
  struct Case {
    const char* control_file;
    bool running;
  } cases[] = {
      {"C:\\MAVO\\MAVO.CTL", true}, {"\\MAVO\\MAVO.CTL", true}, {"C:\\IDLE\\MAVO.CTL", false},
      {"C:\\MAVO.CTL", false},      {"MAVO.CTL", false},        {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ServerRunning(c.control_file), c.running) << c.control_file;
  }
}

TEST_F(CompactionTest, RunningServerStopsThePhaseBeforeAnyDirectory) {
  TempDrive drive;
  // The layout holds what a rebuild would change at once: a busy mailbox it would unlock and a
  // left-over POP.BAK it would empty. An equal tree afterwards therefore shows that neither listed
  // directory was begun, and the error comes once, not once per directory.
  WriteFiles(drive, {{"MAVO/TMP/TEMP000.$$$", ""},
                     {"MAVO/POP/JOHN.BSY", "busy"},
                     {"MAVO/POP.BAK/OLD.FLD", "left over"},
                     {"MAVO/SUB/MARY.FLD", "mary"}});
  config::MailboxDirs = {"C:\\MAVO\\POP\\", "C:\\MAVO\\SUB\\"};
  const TreeDescription before = DescribeTree(drive.root());
  CompactDirectories();
  EXPECT_EQ(output_, "  Error: MAVO is running! Unable to compact directories!\r\n");
  EXPECT_EQ(DescribeTree(drive.root()), before);
}

TEST_F(CompactionTest, RebuildKeepsTheWholeTreeAndUnlocksBusyMailboxes) {
  TempDrive drive;
  // Busy files at two depths, a dot file, nested directories and files marked hidden or system: an
  // entry that the move back overlooked would be missing from the rebuilt tree.
  WriteFiles(drive, {{"MAVO/POP/JOHN.FLD", "john\n"},
                     {"MAVO/POP/MARY.BSY", "mary, busy\n"},
                     {"MAVO/POP/HIDDEN.FLD", "hidden\n"},
                     {"MAVO/POP/SYSTEM.FLD", "system\n"},
                     {"MAVO/POP/.dot", "dot\n"},
                     {"MAVO/POP/A/ANN.FLD", "ann\n"},
                     {"MAVO/POP/A/B/BOB.BSY", "bob, busy\n"},
                     {"MAVO/POP/A/B/SECRET.FLD", "secret\n"},
                     {"MAVO/SUB/SUE.FLD", "sue\n"}});
  SetDosAttrib(drive.host("MAVO/POP/HIDDEN.FLD"), "0x22");
  SetDosAttrib(drive.host("MAVO/POP/SYSTEM.FLD"), "0x24");
  // The length is given because the value has a NUL inside: built from the pointer alone, the
  // string would stop after the four bytes "0x26". With it all nine bytes are stored.
  SetDosAttrib(drive.host("MAVO/POP/A/B/SECRET.FLD"), std::string("0x26\0rest", 9));
  // The server reaches the directory through its owner, group and permissions.
  SetDosAttrib(drive.host("MAVO/POP"), "0x10");
  fs::permissions(drive.host("MAVO/POP"), fs::perms(02770));
  // Giving a directory to another owner needs root, so for other users the test runs without this
  // part and still checks the mode and the attributes.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(drive.host("MAVO/POP").c_str(), 1234, 5678), 0);
  }
  // The attributes, the mode and the owner were set straight on the host, so what the layer
  // remembers of the directories is dropped before the rebuild looks at them.
  filesys::ForgetDirectoryIndex();
  // Taken from the source before the run, with just the two busy names changed to FLD. Whatever
  // else the description holds must come back the same, so a trait lost in the rebuild shows up as
  // a difference.
  const TreeDescription expected =
      Renamed(DescribeTree(drive.host("MAVO/POP")),
              {{"MARY.BSY", "MARY.FLD"}, {"A/B/BOB.BSY", "A/B/BOB.FLD"}});
  const TreeDescription sub = DescribeTree(drive.host("MAVO/SUB"));
  config::MailboxDirs = {"C:\\MAVO\\POP\\", "C:\\MAVO\\SUB\\"};

  CompactDirectories();

  EXPECT_EQ(with_seconds_masked(output_),
            "* Compacting C:\\MAVO\\POP\\\r\n"
            "  It took N second(s) to compact C:\\MAVO\\POP\r\n"
            "* Compacting C:\\MAVO\\SUB\\\r\n"
            "  It took N second(s) to compact C:\\MAVO\\SUB\r\n");
  const TreeDescription rebuilt = DescribeTree(drive.host("MAVO/POP"));
  EXPECT_EQ(rebuilt, expected) << "rebuilt:\n" << Show(rebuilt) << "expected:\n" << Show(expected);
  EXPECT_EQ(DescribeTree(drive.host("MAVO/SUB")), sub);
  EXPECT_FALSE(drive.exists("MAVO/POP.BAK"));
  EXPECT_FALSE(drive.exists("MAVO/SUB.BAK"));
}

TEST_F(CompactionTest, VerboseRebuildNamesEveryStep) {
  TempDrive drive;
  WriteFiles(drive, {{"MAVO/POP/JOHN.BSY", "john"}});
  base::Options.Verbose = true;
  UnextendDirectory("C:\\MAVO\\POP\\");
  // The order of the lines is the order of the work. The busy file first moves back under its BSY
  // name and becomes FLD only once it is in its place, and the parked directory is removed last,
  // when it is empty.
  EXPECT_EQ(with_seconds_masked(output_),
            "[V]   Unextending directory C:\\MAVO\\POP\\\r\n"
            "[V]   Processing directory C:\\MAVO\\POP.BAK\r\n"
            "[V]   Make directory C:\\MAVO\\POP\r\n"
            "[V]   Moving C:\\MAVO\\POP.BAK\\JOHN.BSY C:\\MAVO\\POP\\JOHN.BSY\r\n"
            "[V]   Unlocking C:\\MAVO\\POP\\JOHN.BSY (FLD)\r\n"
            "[V]   Removing directory C:\\MAVO\\POP.BAK\r\n"
            "  It took N second(s) to compact C:\\MAVO\\POP\r\n");
  EXPECT_EQ(drive.read("MAVO/POP/JOHN.FLD"), "john");
}

// The journal names the parked directory by the one host spelling it had: the rename keeps
// the base's letters ("pop" parks as "pop.BAK"), and the rebuild's record, written once
// the parked directory is gone, says so too.
TEST_F(CompactionTest, JournalNamesTheParkedDirectoryAsTheHostSpelledIt) {
  TempDrive drive;
  // The host names are in lower case while the call below uses upper case, so a journal that
  // simply repeated the DOS path would fail the comparisons.
  WriteFiles(drive, {{"mavo/pop/john.fld", "john"}});
  boxmend::testing::JournalGuard journal(drive.root() / "journal.jsonl");
  UnextendDirectory("C:\\MAVO\\POP\\");
  const std::vector<nlohmann::json> records = journal.Records();
  // One record each for the parking, the single file moved back and the finished rebuild. The
  // check is fatal because the lines below index into the records.
  ASSERT_EQ(records.size(), 3u);
  const std::string parked = drive.host("mavo/pop.BAK").string();
  EXPECT_EQ(records[0]["event"], "directory_moved");
  EXPECT_EQ(records[0]["host_path"], parked);
  EXPECT_EQ(records[0]["from_host_path"], drive.host("mavo/pop").string());
  EXPECT_EQ(records[1]["event"], "moved");
  EXPECT_EQ(records[1]["from_host_path"], parked + "/john.fld");
  EXPECT_EQ(records[2]["event"], "compacted");
  EXPECT_EQ(records[2]["host_path"], drive.host("mavo/pop").string());
  EXPECT_EQ(records[2]["from_host_path"], parked);
}

// The program's own working directory is never parked: it holds the crash marker, and the
// host would let the directory be removed while the program still stands in it.
TEST_F(CompactionTest, CurrentDirectoryAndItsParentsAreRefused) {
  TempDrive drive;
  WriteFiles(drive, {{"MAVO/POP/JOHN.FLD", "john"},
                     {"MAVO/POP/BOXMEND.TMP", "C:\\MAVO\\POP\\JOHN\r\n"},
                     {"MAVO/POP/KIDS/ANN.FLD", "ann"}});
  fs::current_path(drive.host("MAVO/POP"));
  filesys::ForgetDirectoryIndex();
  // Empty, relative, drive-relative, rooted and full spellings, one of them going down into KIDS
  // and up again. Each resolves to the working directory or a directory above it, so the refusal
  // has to compare resolved paths and not the text of the entry.
  const char* refused[] = {"",
                           ".",
                           ".\\",
                           "C:\\MAVO\\POP\\",
                           "C:\\MAVO\\",
                           "\\MAVO\\",
                           "..\\",
                           "C:\\",
                           "C:\\MAVO\\POP\\KIDS\\..\\",
                           "C:.\\",
                           "\\MAVO\\POP\\"};
  const TreeDescription before = DescribeTree(drive.root());
  for (const char* entry : refused) {
    output_.clear();
    UnextendDirectory(entry);
    EXPECT_EQ(output_, "  * Can not unextend local directory.\r\n") << base::Quoted(entry);
  }
  EXPECT_EQ(DescribeTree(drive.root()), before);

  output_.clear();
  // KIDS lies below the working directory, not above it, so it can be parked and is rebuilt. The
  // refusal of the first entry does not keep the phase from going on to the second.
  config::MailboxDirs = {"C:\\MAVO\\POP\\", "C:\\MAVO\\POP\\KIDS\\"};
  CompactDirectories();
  EXPECT_EQ(with_seconds_masked(output_),
            "* Compacting C:\\MAVO\\POP\\\r\n"
            "  * Can not unextend local directory.\r\n"
            "* Compacting C:\\MAVO\\POP\\KIDS\\\r\n"
            "  It took N second(s) to compact C:\\MAVO\\POP\\KIDS\r\n");
  EXPECT_EQ(drive.read("MAVO/POP/KIDS/ANN.FLD"), "ann");
  EXPECT_FALSE(drive.exists("MAVO/POP/KIDS.BAK"));
}

// A rebuild cut short leaves the temporary directory behind (the source partly refilled, or
// not yet made again); the next rebuild of the directory takes the entries back first.
TEST_F(CompactionTest, RebuildCutShortIsCompletedByTheNextOne) {
  // In the first case S exists on both sides and has to be merged: C.FLD is already back, D.FLD
  // still parked. In the third the source itself ends in BAK, so its parked name is USER.$$$, and
  // the USER directory beside it is not part of the rebuild.
  struct Case {
    const char* name;
    const char* entry;
    Files files;
    const char* temporary;
    Files rebuilt;  // below the source directory
  } cases[] = {
      {"source partly refilled",
       "C:\\MAVO\\POP\\",
       {{"MAVO/POP/A.FLD", "a"},
        {"MAVO/POP/S/C.FLD", "c"},
        {"MAVO/POP.BAK/B.BSY", "b"},
        {"MAVO/POP.BAK/S/D.FLD", "d"},
        {"MAVO/POP.BAK/T/E.FLD", "e"}},
       "MAVO/POP.BAK",
       {{"A.FLD", "a"}, {"B.FLD", "b"}, {"S/C.FLD", "c"}, {"S/D.FLD", "d"}, {"T/E.FLD", "e"}}},
      {"source not made again",
       "C:\\MAVO\\POP\\",
       {{"MAVO/POP.BAK/A.FLD", "a"}, {"MAVO/POP.BAK/S/B.BSY", "b"}},
       "MAVO/POP.BAK",
       {{"A.FLD", "a"}, {"S/B.FLD", "b"}}},
      {"directory named with the extension BAK",
       "C:\\MAVO\\USER.BAK\\",
       {{"MAVO/USER.BAK/A.FLD", "a"}, {"MAVO/USER.$$$/B.BSY", "b"}, {"MAVO/USER/OTHER", "o"}},
       "MAVO/USER.$$$",
       {{"A.FLD", "a"}, {"B.FLD", "b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDrive drive;
    WriteFiles(drive, c.files);
    output_.clear();
    UnextendDirectory(c.entry);
    // The entry ends in a backslash, but the closing line names the directory without one, so it
    // is cut off here.
    std::string source(c.entry);
    source.pop_back();
    EXPECT_EQ(with_seconds_masked(output_), "  It took N second(s) to compact " + source + "\r\n");
    // Joins the parent of the temporary directory to the last part of the source: "MAVO/USER.$$$"
    // and "C:\MAVO\USER.BAK" give "MAVO/USER.BAK", the path that the drive helpers take.
    const std::string source_dir =
        fs::path(c.temporary).parent_path().string() + "/" + source.substr(source.rfind('\\') + 1);
    for (const auto& [path, bytes] : c.rebuilt) {
      EXPECT_EQ(drive.read(source_dir + "/" + path), bytes) << path;
    }
    EXPECT_FALSE(drive.exists(c.temporary));
    EXPECT_FALSE(drive.exists(source_dir + "/B.BSY"));
  }
}

TEST_F(CompactionTest, RebuiltSourceTakesTheTraitsOfTheParkedOne) {
  TempDrive drive;
  WriteFiles(drive, {{"MAVO/POP.BAK/A.FLD", "a"}});
  SetDosAttrib(drive.host("MAVO/POP.BAK"), "0x12");
  fs::permissions(drive.host("MAVO/POP.BAK"), fs::perms(02750));
  filesys::ForgetDirectoryIndex();
  // The empty key is the entry of the described directory itself. It has to be read now, since the
  // rebuild removes the parked directory and with it the only place where these traits are
  // recorded.
  const std::string parked = DescribeTree(drive.host("MAVO/POP.BAK")).at("");
  UnextendDirectory("C:\\MAVO\\POP\\");
  EXPECT_EQ(DescribeTree(drive.host("MAVO/POP"))[""], parked);
  EXPECT_EQ(drive.read("MAVO/POP/A.FLD"), "a");
}

// The rebuilt directory is spelled as the one it replaces; one rebuilt from a parked
// directory alone (the first rebuild was cut short) keeps the parked one's base.
TEST_F(CompactionTest, RebuiltDirectoryKeepsTheHostSpelling) {
  struct Case {
    const char* file;
    const char* directory;  // as the mailbox list spells it
    const char* rebuilt;
  } cases[] = {
      {"mavo/pop/a.fld", "C:\\MAVO\\POP\\", "pop"},
      {"mavo/Pop.dAt/a.fld", "C:\\MAVO\\POP.DAT\\", "Pop.dAt"},
      {"mavo/pop.BAK/a.fld", "C:\\MAVO\\POP\\", "pop"},
  };
  for (const Case& c : cases) {
    TempDrive drive;
    drive.write(c.file, "a");
    UnextendDirectory(c.directory);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(drive.host("mavo"))) {
      names.push_back(entry.path().filename().string());
    }
    // Comparing the full listing checks two things at once: the spelling of the rebuilt name, and
    // that neither a parked directory nor a second spelling is left beside it. For Pop.dAt the
    // extension has to come back too, although the parked name replaces it with BAK.
    EXPECT_EQ(names, std::vector<std::string>{c.rebuilt}) << c.file;
    EXPECT_EQ(drive.read(std::string("mavo/") + c.rebuilt + "/a.fld"), "a") << c.file;
  }
}

TEST_F(CompactionTest, LeftoverThatCannotBeEmptiedKeepsBothCopies) {
  TempDrive drive;
  // A.FLD exists on both sides with different contents, B.FLD only in the left-over. B.FLD can go
  // home, but A.FLD would overwrite the newer file and stays, so the left-over cannot be removed
  // and the source is not parked on top of it. The output therefore has no closing line with the
  // seconds.
  WriteFiles(
      drive,
      {{"MAVO/POP/A.FLD", "new"}, {"MAVO/POP.BAK/A.FLD", "old"}, {"MAVO/POP.BAK/B.FLD", "b"}});
  UnextendDirectory("C:\\MAVO\\POP\\");
  EXPECT_EQ(output_,
            "* Unable to move C:\\MAVO\\POP.BAK\\A.FLD: C:\\MAVO\\POP\\A.FLD already exists.\r\n"
            "* Unable to remove old temporary directory \"C:\\MAVO\\POP.BAK\"\r\n");
  EXPECT_EQ(drive.read("MAVO/POP/A.FLD"), "new");
  EXPECT_EQ(drive.read("MAVO/POP/B.FLD"), "b");
  EXPECT_EQ(drive.read("MAVO/POP.BAK/A.FLD"), "old");
}

TEST_F(CompactionTest, BadDirectoriesAreReportedAndNothingIsLost) {
  struct Case {
    const char* name;
    const char* entry;
    void (*make)(const TempDrive&);
    const char* output;
  } cases[] = {
      {"a file", "C:\\MAVO\\POP\\",
       [](const TempDrive& d) { d.write("MAVO/POP", "not a directory"); },
       "* C:\\MAVO\\POP is a file, not a directory.\r\n"},
      {"a link to a directory elsewhere", "C:\\MAVO\\POP\\",
       [](const TempDrive& d) {
         d.write("REAL/JOHN.FLD", "john");
         d.mkdir("MAVO");
         // The target is relative to the directory that holds the link, so "../REAL" seen from
         // MAVO is REAL in the drive's root. MAVO is made first because creating a link does not
         // create its parent.
         fs::create_directory_symlink("../REAL", d.host("MAVO/POP"));
       },
       "* C:\\MAVO\\POP is a symbolic link, not a directory.\r\n"},
      {"a drive that is not mapped", "Q:\\POP\\", [](const TempDrive&) {},
       "* Fatal error: Source directory \"Q:\\POP\\\" does not exist after creation\r\n"},
      {"temporary name taken by a file", "C:\\MAVO\\POP\\",
       [](const TempDrive& d) {
         d.write("MAVO/POP/JOHN.FLD", "john");
         d.write("MAVO/POP.BAK", "someone's file");
       },
       "* Unable to remove old temporary directory \"C:\\MAVO\\POP.BAK\": it is not a "
       "directory.\r\n"},
      {"temporary name taken by a link", "C:\\MAVO\\POP\\",
       [](const TempDrive& d) {
         d.write("MAVO/POP/JOHN.FLD", "john");
         d.write("REAL/MARY.FLD", "mary");
         fs::create_directory_symlink("../REAL", d.host("MAVO/POP.BAK"));
       },
       "* Unable to remove old temporary directory \"C:\\MAVO\\POP.BAK\": it is not a "
       "directory.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDrive drive;
    c.make(drive);
    filesys::ForgetDirectoryIndex();
    // Taken after the case is set up and before the call, so the comparison below covers the
    // obstacle itself: the file or link in the way must still be there, with the mail next to it
    // or behind it.
    const TreeDescription before = DescribeTree(drive.root());
    output_.clear();
    UnextendDirectory(c.entry);
    EXPECT_EQ(output_, c.output);
    EXPECT_EQ(DescribeTree(drive.root()), before);
  }
}

// A shell command run as root for a case's set-up or tear-down; false when it failed.
bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// What no rename can bring back (a mount point, a file bind-mounted, an immutable or
// append-only file, a name DOS cannot use), or a directory a drive or the run needs where it
// is: the directory is not parked at all, with a line, and keeps every entry where the
// server finds it.
TEST_F(CompactionTest, WhatCannotComeBackKeepsTheDirectoryWhereItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts and inode attributes need root";
  // The make function does what it can through the drive helpers and returns the shell command for
  // the rest, or "true" when nothing is left to do. The undo text refers to the drive's root as
  // $R, which is set in front of it when it is run.
  struct Case {
    const char* name;
    std::string (*make)(const TempDrive&);  // a shell command that sets the case up
    const char* undo;                        // the shell command that takes it down ($R: root)
    const char* line;
  } cases[] = {
      {"a file system mounted on a subdirectory",
       [](const TempDrive& d) {
         // The mount point has to exist before the mount. MARY.FLD is written after it and only if
         // it succeeded, so the file lies on the mounted file system and not in the directory
         // underneath.
         d.mkdir("MAVO/POP/SUB");
         return "mount -t tmpfs -o size=1m tmpfs " + d.host("MAVO/POP/SUB").string() + " && echo m > " +
                d.host("MAVO/POP/SUB/MARY.FLD").string();
       },
       "umount $R/MAVO/POP/SUB",
       "* Unable to compact C:\\MAVO\\POP: C:\\MAVO\\POP\\SUB is a mount point or on another "
       "file system; it is left as it is.\r\n"},
      {"a mailbox bind-mounted from elsewhere",
       [](const TempDrive& d) {
         d.write("ELSEWHERE/BOUND.FLD", "From x\n");
         // Binding a file needs an existing file as its target, so an empty one is put there
         // first.
         d.write("MAVO/POP/BOUND.FLD", "");
         return "mount --bind " + d.host("ELSEWHERE/BOUND.FLD").string() + " " +
                d.host("MAVO/POP/BOUND.FLD").string();
       },
       "umount $R/MAVO/POP/BOUND.FLD",
       "* Unable to compact C:\\MAVO\\POP: C:\\MAVO\\POP\\BOUND.FLD is a mount point or on "
       "another file system; it is left as it is.\r\n"},
      {"an immutable mailbox",
       [](const TempDrive& d) { return "chattr +i " + d.host("MAVO/POP/JOHN.FLD").string(); },
       "chattr -i $R/MAVO/POP/JOHN.FLD",
       "* Unable to compact C:\\MAVO\\POP: C:\\MAVO\\POP\\JOHN.FLD is immutable; it is left "
       "as it is.\r\n"},
      {"an append-only mailbox in a subdirectory",
       [](const TempDrive& d) {
         // The file that stands in the way is one level down, so the check has to walk the whole
         // tree before the directory is parked, not just its top level.
         d.write("MAVO/POP/SUB/MARY.FLD", "From m\n");
         return "chattr +a " + d.host("MAVO/POP/SUB/MARY.FLD").string();
       },
       "chattr -a $R/MAVO/POP/SUB/MARY.FLD",
       "* Unable to compact C:\\MAVO\\POP: C:\\MAVO\\POP\\SUB\\MARY.FLD is append-only; it is "
       "left as it is.\r\n"},
      {"an append-only directory",
       [](const TempDrive& d) { return "chattr +a " + d.host("MAVO/POP").string(); },
       "chattr -a $R/MAVO/POP",
       "* Unable to compact C:\\MAVO\\POP: C:\\MAVO\\POP is append-only; it is left as it "
       "is.\r\n"},
      {"a name DOS cannot use",
       [](const TempDrive& d) {
         d.write("MAVO/POP/odd?name", "x");
         return std::string("true");
       },
       "true",
       "* Unable to compact C:\\MAVO\\POP: C:\\MAVO\\POP\\odd?name has a name DOS cannot "
       "use; it is left as it is.\r\n"},
      {"a drive mapped onto the directory",
       [](const TempDrive& d) {
         ::setenv("BOXMEND_DRIVE_D", d.host("MAVO/POP").c_str(), 1);
         filesys::ReloadDrives();
         return std::string("true");
       },
       "true",
       "* Unable to compact C:\\MAVO\\POP: drive D: has its root there; it is left as it "
       "is.\r\n"},
      {"the working directory below it, on another drive",
       [](const TempDrive& d) {
         d.mkdir("MAVO/POP/SUB");
         ::setenv("BOXMEND_DRIVE_D", d.host("MAVO").c_str(), 1);
         filesys::ReloadDrives();
         fs::current_path(d.host("MAVO/POP/SUB"));
         return std::string("true");
       },
       "true",
       "* Unable to compact C:\\MAVO\\POP: the working directory is there; it is left as it "
       "is.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDrive drive;
    WriteFiles(drive, {{"MAVO/POP/JOHN.FLD", "From j\n"}, {"MAVO/POP/ANN.BSY", "From a\n"}});
    // A failed set-up is recorded as a failure and the remaining cases still run. Without the
    // obstacle the rebuild would go through, and the comparison below would say nothing about the
    // refusal.
    if (!Shell(c.make(drive))) {
      ADD_FAILURE() << "could not set the case up";
      continue;
    }
    filesys::ForgetDirectoryIndex();
    const TreeDescription before = DescribeTree(drive.root() / "MAVO");
    output_.clear();
    UnextendDirectory("C:\\MAVO\\POP\\");
    EXPECT_EQ(output_, c.line);
    EXPECT_EQ(DescribeTree(drive.root() / "MAVO"), before);
    // Leaves the tree before the undo command and before TempDrive goes out of scope, since one
    // case moved the working directory into it. Drive D is then unmapped so that the next case
    // starts with the usual drives.
    fs::current_path(drive.root());
    ::unsetenv("BOXMEND_DRIVE_D");
    filesys::ReloadDrives();
    // Has to run while the TempDrive still exists: a mount or an immutable file left behind would
    // get in the way of deleting the scratch tree. The shell gives back the status of its last
    // command, so the check is on the undo itself.
    EXPECT_TRUE(Shell(std::string("R=") + drive.root().string() + "; " + c.undo));
  }
}

TEST_F(CompactionTest, MissingDirectoryIsMadeAndCompacted) {
  TempDrive drive;
  // Only the parent exists. The directory is made first and then goes through the same rebuild as
  // a filled one, ending with the usual line and no parked directory.
  drive.mkdir("MAVO");
  UnextendDirectory("C:\\MAVO\\NEW\\");
  EXPECT_EQ(with_seconds_masked(output_), "  It took N second(s) to compact C:\\MAVO\\NEW\r\n");
  EXPECT_TRUE(fs::is_directory(drive.host("MAVO/NEW")));
  EXPECT_FALSE(drive.exists("MAVO/NEW.BAK"));
}

// Root reads what the permissions would hide and rebuilds the directory with them; anyone
// else is told, and the directory stays as it is.
TEST_F(CompactionTest, UnreadableDirectoryLosesNothing) {
  TempDrive drive;
  WriteFiles(drive, {{"MAVO/POP/JOHN.FLD", "john"}});
  // Mode 000 is itself one of the traits to keep. The tree must therefore be equal in both
  // branches: after root's full rebuild, and after the refusal that anyone else gets.
  fs::permissions(drive.host("MAVO/POP"), fs::perms::none);
  filesys::ForgetDirectoryIndex();
  const TreeDescription before = DescribeTree(drive.root());
  UnextendDirectory("C:\\MAVO\\POP\\");
  if (::geteuid() == 0) {
    EXPECT_EQ(with_seconds_masked(output_), "  It took N second(s) to compact C:\\MAVO\\POP\r\n");
  } else {
    EXPECT_EQ(output_, "* Unable to read directory C:\\MAVO\\POP\r\n");
  }
  EXPECT_EQ(DescribeTree(drive.root()), before);
}

// The whole program: the switches that forbid the phase leave every mailbox where it is.
TEST(CompactionRunTest, SwitchesDecideWhetherThePhaseRuns) {
  struct Case {
    const char* name;
    const char* arguments;
    // The backslashes are escaped twice: C++ turns four into two, and the shell that takes the
    // assignment turns two into one.
    const char* environment;
    bool marker;
    int exit_code;
    const char* expected_line;  // a line the output must hold
    bool compacted;
  } cases[] = {
      {"compaction", "/C", "COMSPEC=C:\\\\COMMAND.COM", false, 0,
       "* Compacting C:\\MAVO\\POP\\\r\n", true},
      {"server running", "/C", "COMSPEC=C:\\\\COMMAND.COM", true, 0,
       "  Error: MAVO is running! Unable to compact directories!\r\n", false},
      {"network mode", "/C /N", "COMSPEC=C:\\\\COMMAND.COM", false, 1,
       "Error: Directory compacting is not supported through a LAN connection.\r\n", false},
      {"windows shell", "/C", "COMSPEC=C:\\\\WINDOWS\\\\SYSTEM32\\\\CMD.EXE", false, 0,
       "Error! The /C switch is not valid through a network connection.\r\n", false},
  };
  const std::string mail = "From john@example.org Mon Dec 20 10:00:00 2010\nSubject: hi\n\nhello\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDrive drive;
    WriteStore(drive, "MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\n",
               "POP3 john@example.org * x C:\\MAVO\\POP\\JOHN\r\n");
    drive.write("MAVO/POP/JOHN.FLD", mail);
    // No line of the AUTH file names this mailbox. It has to survive because it lies below a
    // directory that is compacted, not because it is listed.
    drive.write("MAVO/POP/DEEP/KEEP.FLD", mail);
    if (c.marker) drive.write("MAVO/TMP/TEMP000.$$$", "");
    const testing::RunResult run = RunProgram(
        drive.host("MAVO"), c.arguments, std::string("BOXMEND_FREE_C=99999999 ") + c.environment);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    EXPECT_NE(run.output.find(c.expected_line), std::string::npos) << run.output;
    // The line with the seconds is printed at the end of a finished rebuild, so its absence shows
    // that the phase did not run. The exit code cannot tell: it is 0 with a running server and
    // under the Windows shell as well.
    EXPECT_EQ(run.output.find("It took") != std::string::npos, c.compacted) << run.output;
    EXPECT_EQ(drive.read("MAVO/POP/JOHN.FLD"), mail);
    EXPECT_EQ(drive.read("MAVO/POP/DEEP/KEEP.FLD"), mail);
    EXPECT_FALSE(drive.exists("MAVO/POP.BAK"));
  }
}

// A move back that fails anyway (the host refuses one rename out of the parked directory):
// the parked directory takes its name back, whole, with what had moved already moved back
// into it, so that the server finds every mailbox where it always was.
TEST_F(CompactionTest, AMoveBackThatFailsPutsTheParkedDirectoryBackWhole) {
  TempDrive drive;
  const std::string mail = "From john@example.org Mon Dec 20 10:00:00 2010\nSubject: hi\n\nhello\n";
  for (const char* name : {"ANN.FLD", "JOHN.FLD", "ZED.FLD", "DEEP/KEEP.FLD"}) {
    drive.write(std::string("MAVO/POP/") + name, mail);
  }
  filesys::ForgetDirectoryIndex();
  {
    // The first rename that touches JOHN.FLD in the parked directory fails with EIO. The parking
    // rename does not match the pattern and goes through, and the count of 1 lets later renames of
    // the same file succeed. The plan lives in its own block so that it is gone before the checks.
    const filesys::FaultPlan plan(
        {filesys::FailCall(filesys::HostCall::kRename, EIO, 1, "*/MAVO/POP.BAK/JOHN.FLD")});
    UnextendDirectory("C:\\MAVO\\POP\\");
  }
  EXPECT_EQ(output_,
            "* Unable to move C:\\MAVO\\POP.BAK\\JOHN.FLD\r\n"
            "* Unable to compact C:\\MAVO\\POP: not everything could be moved back; the "
            "directory is back as it was.\r\n");
  // The three names at the top level and the one in a subdirectory stand for entries already moved
  // and entries still waiting when the failure comes; both must end up under POP again.
  for (const char* name : {"ANN.FLD", "JOHN.FLD", "ZED.FLD", "DEEP/KEEP.FLD"}) {
    EXPECT_EQ(drive.read(std::string("MAVO/POP/") + name), mail) << name;
  }
  EXPECT_FALSE(drive.exists("MAVO/POP.BAK"));
}

// Each step of a rebuild whose host call fails (in-process, through the layer's host-call
// seam): the parking rename, the rebuilt directory's making and its traits, a move back, a
// subdirectory's making, a moved busy file's unlock, the parked directory's removal. The
// lines, and then every mailbox with its mail where the server finds it, nothing left parked.
TEST_F(CompactionTest, EachStepThatFailsEndsAsItSays) {
  using filesys::FailCall;
  using filesys::HostCall;
  const std::string mail = "From john@example.org Mon Dec 20 10:00:00 2010\nSubject: hi\n\nhi\n";
  // Closes the cases in which the parked directory takes its name back. The other ending, the line
  // with the seconds, also follows a failed change of owner and a failed unlock, because neither
  // stops the rebuild.
  const std::string unparked =
      "* Unable to compact C:\\MAVO\\POP: not everything could be "
      "moved back; the directory is back as it was.\r\n";
  const std::string done = "  It took N second(s) to compact C:\\MAVO\\POP\r\n";
  struct Case {
    const char* name;
    // The count picks which matching call fails. The unlock case uses 2 because LOCK.BSY is
    // renamed twice under that path: the first rename brings it back into POP, and the second, to
    // LOCK.FLD, is the unlock.
    filesys::HostFault fault;
    std::string output;
    // False also where the rebuild is taken back after the unlock. When the removal of POP.BAK
    // fails, LOCK has already become FLD, and it keeps that name when the directory is restored.
    bool busy_stays;  // LOCK.BSY is still busy (the next state sweep unlocks it)
  } cases[] = {
      {"parking", FailCall(HostCall::kRename, EACCES, 1, "*/MAVO/POP"),
       "* Unable to rename source directory to temporary directory.\r\n"
       "  (Source: C:\\MAVO\\POP Temp: C:\\MAVO\\POP.BAK)\r\n",
       true},
      // The parked directory takes its name back at once: the server must find its mailboxes
      // before the next run.
      {"the rebuilt directory made", FailCall(HostCall::kMakeDir, ENOSPC, 1, "*/MAVO/POP"),
       "* Unable to create destination path C:\\MAVO\\POP\r\n" + unparked, true},
      {"its owner and mode", FailCall(HostCall::kOwner, EPERM, 1, "*/MAVO/POP"),
       "* Warning: Unable to give C:\\MAVO\\POP the owner and permissions of "
       "C:\\MAVO\\POP.BAK\r\n" +
           done,
       false},
      {"a move back", FailCall(HostCall::kRename, EIO, 1, "*/MAVO/POP.BAK/JOHN.FLD"),
       "* Unable to move C:\\MAVO\\POP.BAK\\JOHN.FLD\r\n" + unparked, false},
      {"a subdirectory made", FailCall(HostCall::kMakeDir, ENOSPC, 1, "*/MAVO/POP/DEEP"),
       "* Unable to create destination path C:\\MAVO\\POP\\DEEP\r\n" + unparked, false},
      {"a busy file's unlock", FailCall(HostCall::kRename, EIO, 2, "*/MAVO/POP/LOCK.BSY"), done,
       true},
      {"the parked directory's removal", FailCall(HostCall::kUnlink, EBUSY, 1, "*/MAVO/POP.BAK"),
       "* Unable to remove directory C:\\MAVO\\POP.BAK\r\n" + unparked, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDrive drive;
    for (const char* name : {"ANN.FLD", "JOHN.FLD", "LOCK.BSY", "DEEP/KEEP.FLD"}) {
      drive.write(std::string("MAVO/POP/") + name, mail);
    }
    filesys::ForgetDirectoryIndex();
    output_.clear();
    bool hit = false;
    // A copy, because the case is const and the hook has to refer to the flag of this round.
    filesys::HostFault fault = c.fault;
    fault.before = [&](const std::string&) { hit = true; };
    {
      const filesys::FaultPlan plan({fault});
      UnextendDirectory("C:\\MAVO\\POP\\");
    }
    // Shows that the planned call was really reached. This matters most for the unlock case, whose
    // output is the same as that of a rebuild without a failure.
    EXPECT_TRUE(hit);
    EXPECT_EQ(with_seconds_masked(output_), c.output);
    EXPECT_FALSE(drive.exists("MAVO/POP.BAK"));
    for (const char* name : {"ANN.FLD", "JOHN.FLD", "DEEP/KEEP.FLD"}) {
      EXPECT_EQ(drive.read(std::string("MAVO/POP/") + name), mail) << name;
    }
    // The busy mailbox is read under the one name it must have at the end, so a file lost, or left
    // under the other name, fails here.
    EXPECT_EQ(drive.read(c.busy_stays ? "MAVO/POP/LOCK.BSY" : "MAVO/POP/LOCK.FLD"), mail);
  }
}

}  // namespace
}  // namespace boxmend::compaction
