/*
 * Exercises the DOS calls for deleting, renaming, and making or removing directories, and compares
 * their DOS error codes with what is left on the host. The fixture lays out the directory d before
 * each test with plain, read-only, hidden and system files, a link and two directories. Within a
 * test the calls share that tree, so later steps often depend on what earlier ones moved, made or
 * left in place.
 */
#include "filesys/dos_calls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdlib>
#include <filesystem>

#include "filesys/dos_failure.h"
#include "filesys/drives.h"
#include "test_support.h"

namespace boxmend::filesys {
namespace {

using boxmend::testing::TempDrive;

// The value is stored without its closing NUL, so "0x21" takes four bytes.
void SetDosAttrib(const TempDrive& drive, const char* relative, const char* value) {
  ASSERT_EQ(::setxattr(drive.host(relative).c_str(), "user.DOSATTRIB", value,
                       std::char_traits<char>::length(value), 0),
            0);
}

// The tests run as root: every refusal below comes from the layer, not from the host.
class DosCallsTest : public ::testing::Test {
 protected:
  // Read-only is set up in two ways, by host mode and by DOS attribute (0x21 is read-only plus
  // archive), because the calls must honour both. Writing a file also creates its missing parent
  // directories, which is how d and d/full come about.
  void SetUp() override {
    drive_.write("d/plain.fld", "p");
    drive_.write("d/ro_mode.fld", "r");
    ::chmod(drive_.host("d/ro_mode.fld").c_str(), 0444);
    drive_.write("d/ro_attr.fld", "r");
    SetDosAttrib(drive_, "d/ro_attr.fld", "0x21");
    drive_.write("d/hidden.fld", "h");
    SetDosAttrib(drive_, "d/hidden.fld", "0x22");
    drive_.write("d/system.fld", "s");
    SetDosAttrib(drive_, "d/system.fld", "0x24");
    drive_.write("d/.dot", "h");
    drive_.write("d/target.txt", "t");
    std::filesystem::create_symlink("target.txt", drive_.host("d/link.fld"));
    drive_.mkdir("d/sub");
    drive_.write("d/full/x", "");
  }
  TempDrive drive_;
};

// Read-only files are found but denied, while hidden files, system files and directories are
// reported as not found. A wildcard is not expanded, so *.FLD deletes nothing.
TEST_F(DosCallsTest, DeleteFollowsDosRules) {
  struct Case {
    const char* dos;
    int error;
    const char* gone;  // host path that must be gone on success
  } cases[] = {
      {"C:\\D\\PLAIN.FLD", kDosOk, "d/plain.fld"},
      {"C:\\D\\RO_MODE.FLD", kDosAccessDenied, nullptr},
      {"C:\\D\\RO_ATTR.FLD", kDosAccessDenied, nullptr},
      {"C:\\D\\HIDDEN.FLD", kDosFileNotFound, nullptr},
      {"C:\\D\\SYSTEM.FLD", kDosFileNotFound, nullptr},
      {"C:\\D\\.DOT", kDosFileNotFound, nullptr},
      {"C:\\D\\SUB", kDosFileNotFound, nullptr},
      {"C:\\D\\MISSING.FLD", kDosFileNotFound, nullptr},
      {"C:\\D\\*.FLD", kDosFileNotFound, nullptr},
      {"C:\\NONE\\X.FLD", kDosPathNotFound, nullptr},
      {"C:\\D\\LINK.FLD", kDosOk, "d/link.fld"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DosDelete(c.dos), c.error) << c.dos;
    if (c.gone != nullptr) {
      EXPECT_FALSE(drive_.exists(c.gone)) << c.dos;
    }
  }
  // target.txt is in this list because deleting LINK.FLD must remove the link and not the file it
  // points to.
  for (const char* kept : {"d/ro_mode.fld", "d/ro_attr.fld", "d/hidden.fld", "d/system.fld",
                           "d/.dot", "d/sub", "d/target.txt"}) {
    EXPECT_TRUE(drive_.exists(kept)) << kept;
  }
}

// Each of these renames must fail, which also leaves PLAIN.FLD in place as the source for the next
// case. A hidden target still blocks the rename, although a delete would not find it.
TEST_F(DosCallsTest, RenameNeverReplaces) {
  struct Case {
    const char* from;
    const char* to;
    int error;
  } cases[] = {
      {"C:\\D\\PLAIN.FLD", "C:\\D\\TARGET.TXT", kDosAccessDenied},
      {"C:\\D\\PLAIN.FLD", "C:\\D\\hidden.FLD", kDosAccessDenied},  // any case, any attribute
      {"C:\\D\\PLAIN.FLD", "C:\\D\\SUB", kDosAccessDenied},
      {"C:\\D\\MISSING.FLD", "C:\\D\\NEW.FLD", kDosFileNotFound},
      {"C:\\D\\PLAIN.FLD", "C:\\NONE\\NEW.FLD", kDosPathNotFound},
      {"C:\\D\\PLAIN.FLD", "C:\\D\\*.BSY", kDosPathNotFound},
  };
  for (const Case& c : cases) EXPECT_EQ(DosRename(c.from, c.to), c.error) << c.from << " " << c.to;
  EXPECT_EQ(drive_.read("d/plain.fld"), "p");
  EXPECT_EQ(drive_.read("d/target.txt"), "t");
}

// The steps build on each other: the file moved into SUB is later looked for in SUB2 and then
// renamed there. New names take the case given in the call.
TEST_F(DosCallsTest, RenameMovesKeepsAttributesAndSpellsTheNewName) {
  EXPECT_EQ(DosRename("C:\\D\\RO_ATTR.FLD", "C:\\D\\Ro_Attr.BSY"), kDosOk);  // read-only: allowed
  // Zero-filled and larger than the value, so the four bytes read end in a NUL for the string
  // comparison.
  char value[16] = {};
  EXPECT_EQ(
      ::getxattr(drive_.host("d/Ro_Attr.BSY").c_str(), "user.DOSATTRIB", value, sizeof(value)), 4);
  EXPECT_STREQ(value, "0x21");
  EXPECT_EQ(DosRename("C:\\D\\PLAIN.FLD", "C:\\D\\SUB\\MOVED.FLD"), kDosOk);
  EXPECT_EQ(drive_.read("d/sub/MOVED.FLD"), "p");
  EXPECT_EQ(DosRename("C:\\D\\LINK.FLD", "C:\\D\\LINK.BSY"), kDosOk);  // the link itself moves
  EXPECT_TRUE(std::filesystem::is_symlink(drive_.host("d/LINK.BSY")));
  EXPECT_EQ(DosRename("C:\\D\\SUB", "C:\\D\\SUB2"), kDosOk);
  EXPECT_EQ(drive_.read("d/SUB2/MOVED.FLD"), "p");
  // A case-blind look for the target finds the source itself, which must not count as an existing
  // file in the way.
  EXPECT_EQ(DosRename("C:\\D\\SUB2\\MOVED.FLD", "C:\\D\\SUB2\\moved.fld"), kDosOk);  // case only
  EXPECT_EQ(drive_.read("d/SUB2/moved.fld"), "p");
}

TEST_F(DosCallsTest, RenameAcrossDrivesIsRefused) {
  // D: will point into the same temporary tree, where the host could do the rename, so the refusal
  // has to come from comparing the drives.
  drive_.mkdir("other");
  ::setenv("BOXMEND_DRIVE_D", drive_.host("other").c_str(), 1);
  // The changed variable takes effect only through this reload.
  ReloadDrives();
  // A non-fatal check, so the variable is cleared even when it fails.
  EXPECT_EQ(DosRename("C:\\D\\PLAIN.FLD", "D:\\PLAIN.FLD"), kDosNotSameDevice);
  ::unsetenv("BOXMEND_DRIVE_D");
  // Drops D: again, so that later tests do not see it.
  ReloadDrives();
  EXPECT_TRUE(drive_.exists("d/plain.fld"));
}

// The order of the cases matters: New is made, refused a second time in other case, removed, and
// then reported as missing.
TEST_F(DosCallsTest, MakeAndRemoveDirectories) {
  struct Case {
    enum { kMake, kRemove } call;
    const char* dos;
    int error;
  } cases[] = {
      {Case::kMake, "C:\\D\\New", kDosOk},
      {Case::kMake, "C:\\D\\NEW", kDosAccessDenied},  // exists, other case
      {Case::kMake, "C:\\D\\PLAIN.FLD", kDosAccessDenied},
      {Case::kMake, "C:\\D\\NONE\\X", kDosPathNotFound},
      {Case::kRemove, "C:\\D\\FULL", kDosAccessDenied},  // not empty
      {Case::kRemove, "C:\\D\\PLAIN.FLD", kDosPathNotFound},
      {Case::kRemove, "C:\\D\\NONE", kDosPathNotFound},
      {Case::kRemove, "C:\\D\\NEW", kDosOk},
      {Case::kRemove, "C:\\D\\NEW", kDosPathNotFound},
  };
  for (const Case& c : cases) {
    int error = c.call == Case::kMake ? DosMakeDir(c.dos) : DosRemoveDir(c.dos);
    EXPECT_EQ(error, c.error) << c.dos;
  }
  EXPECT_TRUE(drive_.exists("d/full/x"));
  // The directory is empty, and Linux itself would let a process remove its working directory, so
  // the denial must come from the DOS layer.
  std::filesystem::current_path(drive_.host("d/sub"));
  EXPECT_EQ(DosRemoveDir("C:\\D\\SUB"), kDosAccessDenied);  // the working directory stays
}

}  // namespace
}  // namespace boxmend::filesys
