/*
 * Checks that a mailbox carries its state in its file extension and that a change of state is a
 * rename of that file. The tests lay out host files, call Box with the path in DOS spelling, and
 * compare its answer, its console lines and the names left on the host. Since the extension
 * changes with each rename, the next call has to name the file by its new state. An unlock also
 * erases the LCK marker beside the mailbox.
 */
#include "filesys/mailbox_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/console.h"
#include "base/run_options.h"
#include "console_capture.h"
#include "filesys/file_info.h"
#include "test_support.h"

namespace boxmend::filesys {
namespace {

using boxmend::testing::ConsoleCapture;
using boxmend::testing::TempDrive;

// The last three characters are cut off without looking for a dot, and the extension is added.
// C:\POP\JO.F loses O.F, which leaves C:\POP\J and gives C:\POP\JBSY. AB is shorter than three
// characters, so nothing of it is left and the result is FLD alone.
TEST(CompanionTest, ReplacesTheLastThreeCharacters) {
  struct Case {
    const char* path;
    const char* extension;
    const char* companion;
  } cases[] = {
      {"C:\\POP\\JOHN.FLD", "BSY", "C:\\POP\\JOHN.BSY"},
      {"JOHN.FLD", "LCK", "JOHN.LCK"},
      {"C:\\POP\\JO.F", "BSY", "C:\\POP\\JBSY"},  // a short extension loses name characters
      {"AB", "FLD", "FLD"},
  };
  for (const Case& c : cases) EXPECT_EQ(Companion(c.path, c.extension), c.companion) << c.path;
}

TEST(BoxTest, LockAndUnlockRenameTheMailbox) {
  TempDrive drive;
  drive.write("POP/JOHN.FLD", "From a\n");
  drive.write("POP/JOHN.LCK", "");
  EXPECT_TRUE(Box(kBoxLock, "C:\\POP\\JOHN.FLD"));
  EXPECT_TRUE(drive.exists("POP/JOHN.BSY"));
  EXPECT_FALSE(drive.exists("POP/JOHN.FLD"));
  // The path is now the BSY name the lock produced. The marker was written by the test itself, and
  // the unlock is expected to remove it along with the rename.
  EXPECT_TRUE(Box(kBoxUnlock, "C:\\POP\\JOHN.BSY"));
  EXPECT_EQ(drive.read("POP/JOHN.FLD"), "From a\n");
  EXPECT_FALSE(drive.exists("POP/JOHN.LCK"));
  EXPECT_FALSE(drive.exists("POP/JOHN.BSY"));
}

// The host's spelling survives every state change; a lower-case extension stays lower-case.
TEST(BoxTest, StateChangesKeepTheHostSpelling) {
  TempDrive drive;
  drive.write("POP/alice.fld", "From a\n");
  drive.write("POP/alice.lck", "");
  drive.write("POP/Bob.Fld", "From b\n");
  // The steps run in order on one drive, each starting from the name the one before left: alice
  // goes from fld to bsy, back to fld, then to bad. The mixed-case extension of Bob.Fld is
  // replaced by an upper-case one.
  struct Step {
    int option;
    const char* path;  // as the program spells it
    const char* host;  // what the host holds afterwards
  } steps[] = {
      {kBoxLock, "C:\\POP\\ALICE.FLD", "POP/alice.bsy"},
      {kBoxUnlock, "C:\\POP\\ALICE.BSY", "POP/alice.fld"},
      {kBoxMarkBad, "C:\\POP\\ALICE.FLD", "POP/alice.bad"},
      {kBoxMakeBusy, "C:\\POP\\BOB.FLD", "POP/Bob.BSY"},
      {kBoxActivate, "C:\\POP\\BOB.BSY", "POP/Bob.FLD"},
  };
  for (const Step& step : steps) {
    EXPECT_TRUE(Box(step.option, step.path)) << step.path;
    const std::filesystem::path host = drive.host(step.host);
    // The directory listing gives the name as it is stored, so this comparison is exact to the
    // letter case.
    bool spelled = false;
    for (const auto& entry : std::filesystem::directory_iterator(host.parent_path())) {
      spelled = spelled || entry.path().filename() == host.filename();
    }
    EXPECT_TRUE(spelled) << step.host;
  }
  EXPECT_FALSE(drive.exists("POP/alice.lck"));
}

// Box answers whether the change of state was made. The dual state rows show that the LCK marker
// is erased even when the destination exists and the answer is false. An unknown option touches
// nothing, so there the marker stays.
TEST(BoxTest, FailureTable) {
  struct Case {
    const char* name;
    std::vector<const char*> files;  // the mailbox directory before, "pop/" left out
    int option;
    const char* path;
    bool answer;
    const char* lines;
    // Has to be given in byte order, because the listing is sorted before the comparison: upper
    // case comes first, so JOHN.BSY stands before john.fld.
    std::vector<const char*> after;  // every file afterwards, in host spelling
  } cases[] = {
      {"dual state unlock",
       {"JOHN.BSY", "JOHN.FLD", "JOHN.LCK"},
       kBoxUnlock,
       "JOHN.BSY",
       false,
       "[V]   Rename destination file name already exists.\r\n[V]   (C:\\POP\\JOHN.FLD)\r\n",
       {"JOHN.BSY", "JOHN.FLD"}},
      {"unlock without LCK", {"JOHN.BSY"}, kBoxUnlock, "JOHN.BSY", true, "", {"JOHN.FLD"}},
      {"missing file",
       {"JOHN.FLD"},
       kBoxLock,
       "JOHN.BSY",
       false,
       "[V]   File not found C:\\POP\\JOHN.BSY\r\n",
       {"JOHN.FLD"}},
      {"activate onto a folder file",
       {"JOHN.BAK", "JOHN.FLD"},
       kBoxActivate,
       "JOHN.BAK",
       false,
       "[V]   Rename destination file name already exists.\r\n[V]   (C:\\POP\\JOHN.FLD)\r\n",
       {"JOHN.BAK", "JOHN.FLD"}},
      {"activate",
       {"JOHN.BAK", "JOHN.BSY"},
       kBoxActivate,
       "JOHN.BAK",
       true,
       "",
       {"JOHN.BSY", "JOHN.FLD"}},
      {"unknown option",
       {"JOHN.FLD", "JOHN.LCK"},
       9,
       "JOHN.FLD",
       false,
       "[V] >> Programmer error: unknown case option in Box function!\r\n",
       {"JOHN.FLD", "JOHN.LCK"}},
      {"make busy", {"JOHN.WRK"}, kBoxMakeBusy, "JOHN.WRK", true, "", {"JOHN.BSY"}},
      {"mark bad", {"JOHN.BSY"}, kBoxMarkBad, "JOHN.BSY", true, "", {"JOHN.BAD"}},
      {"unlock of any extension", {"JOHN.XYZ"}, kBoxUnlock, "JOHN.XYZ", true, "", {"JOHN.FLD"}},
      {"lock of a busy file",
       {"JOHN.BSY"},
       kBoxLock,
       "JOHN.BSY",
       false,
       "[V]   Rename destination file name already exists.\r\n[V]   (C:\\POP\\JOHN.BSY)\r\n",
       {"JOHN.BSY"}},
      {"destination in other case",
       {"JOHN.BSY", "john.fld"},
       kBoxUnlock,
       "JOHN.BSY",
       false,
       "[V]   Rename destination file name already exists.\r\n[V]   (C:\\POP\\JOHN.FLD)\r\n",
       {"JOHN.BSY", "john.fld"}},
      {"read-only mailbox", {"RO.FLD"}, kBoxLock, "RO.FLD", true, "", {"RO.BSY"}},
      // The unlock's looks and its lock marker's erase, without the rename.
      {"hand on", {"JOHN.BSY", "JOHN.LCK"}, kBoxHandOn, "JOHN.BSY", true, "", {"JOHN.BSY"}},
      {"hand on beside a new folder file",
       {"JOHN.BSY", "JOHN.FLD", "JOHN.LCK"},
       kBoxHandOn,
       "JOHN.BSY",
       false,
       "[V]   Rename destination file name already exists.\r\n[V]   (C:\\POP\\JOHN.FLD)\r\n",
       {"JOHN.BSY", "JOHN.FLD"}},
  };
  for (const Case& c : cases) {
    TempDrive drive;
    for (const char* file : c.files) drive.write(std::string("pop/") + file, file);
    // A file named RO.* is made read-only: DOS renames those too.
    for (const char* file : c.files) {
      if (std::string(file).rfind("RO.", 0) == 0) {
        std::filesystem::permissions(drive.host(std::string("pop/") + file),
                                     std::filesystem::perms::owner_read);
      }
    }
    // The [V] lines are captured and the [D] lines are expected to stay out. The filter below
    // drops lines containing "Erasing file" and would let "[D] Success erasing file" through.
    ConsoleCapture console(true, false);
    EXPECT_EQ(Box(c.option, std::string("C:\\POP\\") + c.path), c.answer) << c.name;
    std::string lines = console.Take();
    // Unlock's erase of the lock marker writes its own lines; only Box's own are compared.
    std::string own;
    // Each piece keeps its line ending, since the end is one past the newline; the captured text
    // has to end in a newline.
    for (std::size_t at = 0; at < lines.size();) {
      std::size_t end = lines.find('\n', at) + 1;
      std::string line = lines.substr(at, end - at);
      if (line.find("Erasing file") == std::string::npos) own += line;
      at = end;
    }
    EXPECT_EQ(own, c.lines) << c.name;
    std::vector<std::string> after;
    for (const auto& entry : std::filesystem::directory_iterator(drive.host("pop"))) {
      after.push_back(entry.path().filename().string());
    }
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, std::vector<std::string>(c.after.begin(), c.after.end())) << c.name;
  }
}

TEST(BoxTest, ContentTravelsWithTheName) {
  TempDrive drive;
  // The two contents differ, so the new JOHN.FLD shows which file was renamed, and the BSY file
  // beside it must keep its own.
  drive.write("pop/JOHN.BAK", "rewritten");
  drive.write("pop/JOHN.BSY", "original");
  ASSERT_TRUE(Box(kBoxActivate, "C:\\POP\\JOHN.BAK"));
  EXPECT_EQ(drive.read("pop/JOHN.FLD"), "rewritten");
  EXPECT_EQ(drive.read("pop/JOHN.BSY"), "original");
}

}  // namespace
}  // namespace boxmend::filesys
