/*
 * Moves real directory trees with MoveTree and checks what reaches the destination, what stays
 * behind and what the console says. Each test builds host files on a temporary drive, names them
 * to MoveTree by DOS paths, then reads the host side back through DescribeTree, exists and read.
 * Changes made straight on the host, such as links, modes and attributes, are followed by
 * ForgetDirectoryIndex before MoveTree looks at the tree. The tests at the end cover a second
 * drive letter and FirstEntry, which picks the first name a DOS pattern lists.
 */
#include "compaction/tree_move.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/run_options.h"
#include "compaction/tree_snapshot.h"
#include "filesys/dos_attributes.h"
#include "filesys/dos_paths.h"
#include "filesys/drives.h"
#include "filesys/host_faults.h"
#include "test_support.h"

namespace boxmend::compaction {
namespace {

namespace fs = std::filesystem;
using boxmend::testing::DescribeTree;
using boxmend::testing::Files;
using boxmend::testing::Renamed;
using boxmend::testing::SetDosAttrib;
using boxmend::testing::Show;
using boxmend::testing::TempDrive;
using boxmend::testing::TreeDescription;
using boxmend::testing::WriteFiles;

class TreeMoveTest : public ::testing::Test {
 protected:
  // The tests that loop over cases make a drive of their own for each case, so that leftovers of
  // one case cannot collide with the names of the next.
  TempDrive drive_;
  testing::CapturedConsole console_{base::RunOptions{}};
  // Bound to the text inside console_, so console_ has to stay declared above it: members are
  // initialised in declaration order.
  std::string& output_ = console_.text();
};

TEST_F(TreeMoveTest, MovesEveryKindOfEntryAndUnlocksBusyFiles) {
  WriteFiles(drive_, {{"SRC/A.FLD", "mail a\n"},
                      {"SRC/B.BSY", "busy b\n"},
                      {"SRC/.HIDDEN", "dot-hidden\n"},
                      {"SRC/HID.FLD", "hidden by attribute\n"},
                      {"SRC/SYS.DAT", "system\n"},
                      {"SRC/RO.FLD", "read-only\n"},
                      {"SRC/SUB/C.FLD", "mail c\n"},
                      {"SRC/SUB/D.bsy", "busy d, host spelling in small letters\n"},
                      {"SRC/SUB/DEEP/E.FLD", "mail e\n"},
                      {"SRC/SUB/DEEP/F.SYS", "deep system\n"}});
  // The explicit length of 11 keeps the NUL and the six bytes after it; built from the literal
  // alone, the string would end after "0x22". The value itself is hidden (0x02) plus archive
  // (0x20).
  SetDosAttrib(drive_.host("SRC/HID.FLD"), std::string("0x22\0binary", 11));
  SetDosAttrib(drive_.host("SRC/SYS.DAT"), "0x24");
  SetDosAttrib(drive_.host("SRC/SUB/DEEP/F.SYS"), "0x6");
  // Renaming a file needs write access to its directory, not to the file, so a read-only file has
  // to move like the others and keep its mode.
  fs::permissions(drive_.host("SRC/RO.FLD"), fs::perms::owner_read | fs::perms::group_read);
  // The subdirectories are rebuilt, not renamed: they must come back with their own traits.
  SetDosAttrib(drive_.host("SRC/SUB"), "0x12");
  // Set-group-ID plus rwxr-x---: a directory simply made anew with default permissions would not
  // match this, so the comparison shows whether the mode was carried over.
  fs::permissions(drive_.host("SRC/SUB/DEEP"), fs::perms(02750));
  // Only root may give a directory to arbitrary ids. For other users the owner is still compared,
  // but it is just the user running the test.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(drive_.host("SRC/SUB").c_str(), 1234, 5678), 0);
  }
  filesys::ForgetDirectoryIndex();

  // The new destination takes the traits of the directory it stands in for.
  SetDosAttrib(drive_.host("SRC"), "0x10");
  fs::permissions(drive_.host("SRC"), fs::perms(02770));
  filesys::ForgetDirectoryIndex();

  // Described before the move, because SRC is gone afterwards. The root is an entry too, under the
  // key "", so the traits set on SRC itself are expected on DST.
  const TreeDescription expected =
      // An unlocked file keeps its host spelling, a lower-case extension included.
      Renamed(DescribeTree(drive_.host("SRC")), {{"B.BSY", "B.FLD"}, {"SUB/D.bsy", "SUB/D.fld"}});
  // The source has a trailing backslash here and the destination has one in the verbose test;
  // neither may change the paths that MoveTree builds.
  MoveTree("C:\\SRC\\", "C:\\DST", "FLD");

  const TreeDescription moved = DescribeTree(drive_.host("DST"));
  EXPECT_EQ(moved, expected) << "moved:\n" << Show(moved) << "expected:\n" << Show(expected);
  EXPECT_FALSE(drive_.exists("SRC"));
  EXPECT_EQ(output_, "");
}

TEST_F(TreeMoveTest, VerboseLinesTellEachStep) {
  base::Options.Verbose = true;
  WriteFiles(drive_, {{"SRC/A.BSY", "a"}, {"SRC/S/B.FLD", "b"}});
  MoveTree("C:\\SRC", "C:\\DST\\", "FLD");
  // The order is part of the contract: a busy file is moved under its busy name first and unlocked
  // only in the destination, and a subdirectory is removed before its parent, which could not be
  // removed while it still held S. The trailing backslash of the destination does not show up
  // doubled.
  EXPECT_EQ(output_,
            "[V]   Processing directory C:\\SRC\r\n"
            "[V]   Make directory C:\\DST\r\n"
            "[V]   Moving C:\\SRC\\A.BSY C:\\DST\\A.BSY\r\n"
            "[V]   Unlocking C:\\DST\\A.BSY (FLD)\r\n"
            "[V]   Found subdirectory \"S\"\r\n"
            "[V]   Processing directory C:\\SRC\\S\r\n"
            "[V]   Make directory C:\\DST\\S\r\n"
            "[V]   Moving C:\\SRC\\S\\B.FLD C:\\DST\\S\\B.FLD\r\n"
            "[V]   Removing directory C:\\SRC\\S\r\n"
            "[V]   Removing directory C:\\SRC\r\n");
  EXPECT_EQ(drive_.read("DST/A.FLD"), "a");
  EXPECT_EQ(drive_.read("DST/S/B.FLD"), "b");
}

// Whatever meets in both directories, nothing is replaced: the source keeps what cannot go,
// and is then kept itself.
TEST_F(TreeMoveTest, NamesInBothDirectoriesKeepBothFiles) {
  // Names collide without regard to case, as on DOS, even though a host may hold a.fld and A.FLD
  // side by side. An unlock also looks for the folder name in the source: A.BSY is handled while
  // A.FLD still waits in SRC, so taking the name A.FLD in DST would block the later move. A.BSY
  // therefore stays busy, A.FLD follows it, and SRC ends up empty and is removed.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    TreeDescription left_in_source;  // relative to SRC; empty when SRC must be gone
    std::vector<std::pair<std::string, std::string>> destination;  // relative to DST
    const char* output;
  } cases[] = {
      {"file in both",
       {{"SRC/A.FLD", "new"}, {"SRC/Z.FLD", "z"}, {"DST/A.FLD", "old"}},
       {{"A.FLD", "new"}},
       {{"A.FLD", "old"}, {"Z.FLD", "z"}},
       "* Unable to move C:\\SRC\\A.FLD: C:\\DST\\A.FLD already exists.\r\n"},
      {"name in both, spelt differently",
       {{"SRC/a.fld", "new"}, {"DST/A.FLD", "old"}},
       {{"a.fld", "new"}},
       {{"A.FLD", "old"}},
       "* Unable to move C:\\SRC\\a.fld: C:\\DST\\a.fld already exists.\r\n"},
      {"busy file beside its folder file",
       {{"SRC/A.BSY", "busy"}, {"DST/A.FLD", "idle"}},
       {},
       {{"A.BSY", "busy"}, {"A.FLD", "idle"}},
       "* Unable to unlock C:\\DST\\A.BSY: C:\\DST\\A.FLD already exists.\r\n"},
      {"busy file listed before its folder file",
       {{"SRC/A.FLD", "idle"}, {"SRC/A.BSY", "busy"}},
       {},
       {{"A.BSY", "busy"}, {"A.FLD", "idle"}},
       "* Unable to unlock C:\\DST\\A.BSY: C:\\SRC\\A.FLD already exists.\r\n"},
      {"subdirectory where the destination has a file",
       {{"SRC/S/B.FLD", "b"}, {"SRC/T.FLD", "t"}, {"DST/S", "a file"}},
       {{"S/B.FLD", "b"}},
       {{"S", "a file"}, {"T.FLD", "t"}},
       "* Unable to create destination path C:\\DST\\S\r\n"},
      {"collision one level down",
       {{"SRC/S/B.FLD", "new"}, {"SRC/S/C.FLD", "c"}, {"DST/S/B.FLD", "old"}},
       {{"S/B.FLD", "new"}},
       {{"S/B.FLD", "old"}, {"S/C.FLD", "c"}},
       "* Unable to move C:\\SRC\\S\\B.FLD: C:\\DST\\S\\B.FLD already exists.\r\n"},
      {"earlier move cut short, each name in one place",
       {{"SRC/B.FLD", "b"}, {"SRC/S/D.FLD", "d"}, {"DST/A.FLD", "a"}, {"DST/S/C.FLD", "c"}},
       {},
       {{"A.FLD", "a"}, {"B.FLD", "b"}, {"S/C.FLD", "c"}, {"S/D.FLD", "d"}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // MoveTree's C: has to mean this drive rather than the fixture's, since the checks below read
    // from it.
    TempDrive drive;
    output_.clear();
    WriteFiles(drive, c.files);
    MoveTree("C:\\SRC", "C:\\DST", "FLD");
    EXPECT_EQ(output_, c.output);
    for (const auto& [path, bytes] : c.left_in_source) {
      EXPECT_EQ(drive.read("SRC/" + path), bytes) << path;
    }
    // One file left at any depth keeps SRC itself: with S/B.FLD refused, neither S nor SRC is
    // empty.
    EXPECT_EQ(drive.exists("SRC"), !c.left_in_source.empty());
    for (const auto& [path, bytes] : c.destination) {
      EXPECT_EQ(drive.read("DST/" + path), bytes) << path;
    }
  }
}

// Mail delivered into the destination while the move is under way, after the check that found
// the name free: the rename never replaces, so both files stay, and a line names them.
TEST_F(TreeMoveTest, NamesTakenMeanwhileKeepBothFiles) {
  struct Case {
    const char* name;
    const char* pattern;  // the rename before which the mail arrives
    int nth;              // (the move of B.BSY, then its unlock, name DST/B.BSY)
    const char* arrives;
    const char* output;
  } cases[] = {
      {"the move", "*/SRC/A.FLD", 1, "DST/A.FLD",
       "* Unable to move C:\\SRC\\A.FLD: C:\\DST\\A.FLD already exists.\r\n"},
      {"the unlock", "*/DST/B.BSY", 2, "DST/B.FLD",
       "* Unable to unlock C:\\DST\\B.BSY: C:\\DST\\B.FLD already exists.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDrive drive;
    output_.clear();
    WriteFiles(drive, {{"SRC/A.FLD", "moved"}, {"SRC/B.BSY", "busy"}});
    {
      // The hook runs just before the chosen rename, when the check for a free name has already
      // passed. It holds references to drive and c, so the plan lives in an inner block and ends
      // before either of them.
      const filesys::FaultPlan plan({filesys::BeforeCall(
          filesys::HostCall::kRename, [&](const std::string&) { drive.write(c.arrives, "new"); },
          c.nth, c.pattern)});
      MoveTree("C:\\SRC", "C:\\DST", "FLD");
      // Shows that the mail really arrived in mid-move. The count is 1 for the second case as
      // well, where nth is 2, so it counts firings and not matching renames.
      EXPECT_EQ(plan.Hits(0), 1);
    }
    EXPECT_EQ(output_, c.output);
    EXPECT_EQ(drive.read(c.arrives), "new");
    // One refusal must not stop the other file. When A.FLD is refused it stays in SRC while B.BSY
    // still becomes B.FLD; when the unlock is refused A.FLD has moved and the busy file keeps its
    // name in DST.
    const bool move_refused = std::string(c.arrives) == "DST/A.FLD";
    EXPECT_EQ(drive.read(move_refused ? "SRC/A.FLD" : "DST/A.FLD"), "moved");
    EXPECT_EQ(drive.read(move_refused ? "DST/B.FLD" : "DST/B.BSY"), "busy");
  }
}

TEST_F(TreeMoveTest, LinksMoveAsLinksAndTheirTargetsStayPut) {
  WriteFiles(drive_, {{"OUTSIDE/X.FLD", "outside"}, {"SRC/A.FLD", "a"}});
  // SRC and DST are siblings, so the relative target means the same from both. If the walk
  // followed this link, X.FLD would be taken out of OUTSIDE and the comparison below would fail.
  fs::create_directory_symlink("../OUTSIDE", drive_.host("SRC/LINKDIR"));
  fs::create_symlink("../OUTSIDE/X.FLD", drive_.host("SRC/LINK.FLD"));
  // A check that follows links would report this entry as missing, and it would then be left
  // behind and keep SRC alive.
  fs::create_symlink("NOWHERE", drive_.host("SRC/DANGLING"));
  filesys::ForgetDirectoryIndex();
  const TreeDescription outside = DescribeTree(drive_.host("OUTSIDE"));

  MoveTree("C:\\SRC", "C:\\DST", "FLD");

  EXPECT_EQ(DescribeTree(drive_.host("OUTSIDE")), outside);
  EXPECT_EQ(fs::read_symlink(drive_.host("DST/LINKDIR")), "../OUTSIDE");
  EXPECT_EQ(fs::read_symlink(drive_.host("DST/LINK.FLD")), "../OUTSIDE/X.FLD");
  EXPECT_EQ(fs::read_symlink(drive_.host("DST/DANGLING")), "NOWHERE");
  EXPECT_EQ(drive_.read("DST/A.FLD"), "a");
  EXPECT_FALSE(drive_.exists("SRC"));
  EXPECT_EQ(output_, "");
}

TEST_F(TreeMoveTest, SourceThatIsNoDirectoryIsLeftAlone) {
  struct Case {
    const char* name;
    void (*make)(const TempDrive&);
  } cases[] = {
      {"missing", [](const TempDrive&) {}},
      {"a file", [](const TempDrive& d) { d.write("SRC", "file"); }},
      {"a link to a directory",
       [](const TempDrive& d) {
         d.write("REAL/A.FLD", "a");
         fs::create_directory_symlink("REAL", d.host("SRC"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDrive drive;
    output_.clear();
    c.make(drive);
    filesys::ForgetDirectoryIndex();
    // Taken of the whole drive after the case is set up, so it also catches a DST created for
    // nothing and, for the link, any change inside REAL.
    const TreeDescription before = DescribeTree(drive.root());
    MoveTree("C:\\SRC", "C:\\DST", "FLD");
    EXPECT_EQ(DescribeTree(drive.root()), before);
    EXPECT_EQ(output_, "");
  }
}

TEST_F(TreeMoveTest, DestinationThatCannotBeADirectoryMovesNothing) {
  struct Case {
    const char* name;
    void (*make)(const TempDrive&);
  } cases[] = {
      {"a file", [](const TempDrive& d) { d.write("DST", "file"); }},
      {"a link to a directory",
       [](const TempDrive& d) {
         d.mkdir("ELSEWHERE");
         fs::create_directory_symlink("ELSEWHERE", d.host("DST"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDrive drive;
    output_.clear();
    drive.write("SRC/A.FLD", "a");
    c.make(drive);
    filesys::ForgetDirectoryIndex();
    const TreeDescription before = DescribeTree(drive.root());
    MoveTree("C:\\SRC", "C:\\DST", "FLD");
    EXPECT_EQ(DescribeTree(drive.root()), before);
    // The message comes once and for the top directory alone, because no file is tried after the
    // destination fails.
    EXPECT_EQ(output_, "* Unable to create destination path C:\\DST\r\n");
  }
}

// A rename across drives always fails: every file is reported, the walk still finishes, and
// the source keeps all it holds.
TEST_F(TreeMoveTest, FilesThatCannotMoveAreReportedAndKept) {
  drive_.mkdir("OTHER");
  ::setenv("BOXMEND_DRIVE_D", drive_.host("OTHER").c_str(), 1);
  // The drive table is read again after the variable changes, here to add D: and below to drop it,
  // so that later tests do not see it. OTHER lies inside the temporary drive, so the host could do
  // these renames; it is the differing drive letters that rule them out.
  filesys::ReloadDrives();
  WriteFiles(drive_, {{"SRC/A.FLD", "a"}, {"SRC/S/B.FLD", "b"}, {"SRC/Z.FLD", "z"}});
  const TreeDescription before = DescribeTree(drive_.host("SRC"));

  MoveTree("C:\\SRC", "D:\\DST", "FLD");
  ::unsetenv("BOXMEND_DRIVE_D");
  filesys::ReloadDrives();

  // The lines follow the listing order, with the subdirectory S visited between A.FLD and Z.FLD
  // rather than after all files.
  EXPECT_EQ(output_,
            "* Unable to move C:\\SRC\\A.FLD\r\n"
            "* Unable to move C:\\SRC\\S\\B.FLD\r\n"
            "* Unable to move C:\\SRC\\Z.FLD\r\n");
  EXPECT_EQ(DescribeTree(drive_.host("SRC")), before);
}

// The files are created in the reverse of the expected order, so the answer cannot come from
// creation order. Mask 0 passes over the dot file, which counts as hidden. The pattern B*.* finds
// "b", so case is ignored and a name without an extension matches. An empty and a missing
// directory both answer "".
TEST(FirstEntryTest, AnswersTheFirstListedName) {
  TempDrive drive;
  drive.write("DIR/b", "");
  drive.write("DIR/A.FLD", "");
  drive.write("DIR/.hid", "");
  drive.mkdir("EMPTY");
  struct Case {
    std::uint8_t mask;
    const char* pattern;
    const char* first;
  } cases[] = {
      {filesys::kAttrAllEntries, "C:\\DIR\\*.*", ".hid"},
      {0, "C:\\DIR\\*.*", "A.FLD"},
      {filesys::kAttrAllEntries, "C:\\DIR\\B*.*", "b"},
      {filesys::kAttrAllEntries, "C:\\EMPTY\\*.*", ""},
      {filesys::kAttrAllEntries, "C:\\MISSING\\*.*", ""},
  };
  for (const Case& c : cases) {
    // The mask is widened to int because a std::uint8_t would be printed as a character.
    EXPECT_EQ(FirstEntry(c.mask, c.pattern), c.first) << c.pattern << " mask " << int{c.mask};
  }
}

}  // namespace
}  // namespace boxmend::compaction
