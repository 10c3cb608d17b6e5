#include "filesys/layer_operation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "filesys/dos_calls.h"
#include "filesys/dos_failure.h"
#include "filesys/file_info.h"
#include "filesys/removal.h"
#include "test_support.h"

namespace boxmend::filesys {
namespace {

using boxmend::testing::TempDrive;

const std::string kDot = "\xF9";

// The attribute text with '.' for the F9h dot.
std::string Attributes(const char* letters) {
  std::string text;
  for (const char* c = letters; *c != '\0'; ++c) text += *c == '.' ? kDot : std::string(1, *c);
  return text;
}

void SetDosAttrib(const TempDrive& drive, const char* relative, const char* value) {
  ASSERT_EQ(::setxattr(drive.host(relative).c_str(), "user.DOSATTRIB", value,
                       std::char_traits<char>::length(value), 0),
            0);
}

// What one FileInfo of a path answers: whether it exists, and then its attributes and size.
struct Seen {
  bool found = false;
  std::string attributes;
  std::string size;
  bool operator==(const Seen&) const = default;
};

Seen InfoOf(const char* dos) {
  Seen seen;
  seen.found = FileInfo(dos);
  seen.attributes = FileInformation.attributes;
  seen.size = FileInformation.size;
  return seen;
}

// A change made behind the layer's back after one read is seen by the next, whether the
// first read was part of an operation or not.
TEST(LayerOperationTest, OutsideChangesAreSeenByTheNextOperation) {
  struct Case {
    const char* name;
    std::function<void(const TempDrive&)> change;
    const char* dos;
    Seen expected;
  } cases[] = {
      {"removed", [](const TempDrive& d) { std::filesystem::remove(d.host("box/a.fld")); },
       "C:\\BOX\\A.FLD", {false, "", ""}},
      {"read-only attribute set",
       [](const TempDrive& d) { SetDosAttrib(d, "box/a.fld", "0x21"); }, "C:\\BOX\\A.FLD",
       {true, Attributes("R....A"), "3"}},
      {"attribute removed",
       [](const TempDrive& d) {
         ASSERT_EQ(::removexattr(d.host("box/b.fld").c_str(), "user.DOSATTRIB"), 0);
       },
       "C:\\BOX\\B.FLD", {true, Attributes(".....A"), "2"}},
      {"mode made read-only",
       [](const TempDrive& d) { ::chmod(d.host("box/a.fld").c_str(), 0444); }, "C:\\BOX\\A.FLD",
       {true, Attributes("R....A"), "3"}},
      {"grown", [](const TempDrive& d) { d.write("box/a.fld", "abcdef"); }, "C:\\BOX\\A.FLD",
       {true, Attributes(".....A"), "6"}},
  };
  for (bool first_in_operation : {false, true}) {
    for (const Case& c : cases) {
      TempDrive drive;
      drive.write("box/a.fld", "abc");
      drive.write("box/b.fld", "bb");
      SetDosAttrib(drive, "box/b.fld", "0x06");
      if (first_in_operation) {
        LayerOperation operation;
        InfoOf(c.dos);
        InfoOf(c.dos);
      } else {
        InfoOf(c.dos);
      }
      c.change(drive);
      EXPECT_EQ(InfoOf(c.dos), c.expected) << c.name << (first_in_operation ? " (in one)" : "");
      LayerOperation next;
      EXPECT_EQ(InfoOf(c.dos), c.expected) << c.name << " in the next operation";
    }
  }
}

// Within one operation the layer's own changes are seen at once.
TEST(LayerOperationTest, OwnChangesAreSeenWithinTheOperation) {
  TempDrive drive;
  drive.write("box/a.fld", "abc");
  SetDosAttrib(drive, "box/a.fld", "0x21");
  drive.write("box/c.bak", "c");
  LayerOperation operation;
  EXPECT_EQ(InfoOf("C:\\BOX\\A.FLD"), (Seen{true, Attributes("R....A"), "3"}));
  EXPECT_FALSE(FileInfo("C:\\BOX\\A.BSY"));
  ASSERT_EQ(DosRename("C:\\BOX\\A.FLD", "C:\\BOX\\A.BSY"), kDosOk);
  EXPECT_FALSE(FileInfo("C:\\BOX\\A.FLD"));
  // The rename keeps the attribute, and the renamed file shows it.
  EXPECT_EQ(InfoOf("C:\\BOX\\A.BSY"), (Seen{true, Attributes("R....A"), "3"}));
  EXPECT_TRUE(FileInfo("C:\\BOX\\C.BAK"));
  EXPECT_TRUE(EraseFile("C:\\BOX\\C.BAK"));
  EXPECT_FALSE(FileInfo("C:\\BOX\\C.BAK"));
  EXPECT_FALSE(FileInfo("C:\\BOX\\NEW"));
  ASSERT_EQ(DosMakeDir("C:\\BOX\\NEW"), kDosOk);
  EXPECT_EQ(InfoOf("C:\\BOX\\NEW"), (Seen{true, Attributes("....D."), "0"}));
  ASSERT_EQ(DosRename("C:\\BOX\\NEW", "C:\\BOX\\OLD"), kDosOk);
  EXPECT_FALSE(FileInfo("C:\\BOX\\NEW"));
  EXPECT_TRUE(FileInfo("C:\\BOX\\OLD"));
}

// A snapshot handed on goes on in the operation that takes it up only when no other
// operation began in between: then a change made from outside since is not read again; after
// another operation it is.
TEST(LayerOperationTest, AHandedOnSnapshotGoesOnOnlyWhenNothingReadInBetween) {
  for (const bool other_operation : {false, true}) {
    TempDrive drive;
    drive.write("box/a.bsy", "abc");
    LayerSnapshot snapshot;
    {
      LayerOperation operation;
      ASSERT_TRUE(FileInfo("C:\\BOX\\A.BSY"));
      snapshot = LayerSnapshot::Last();
    }
    // Behind the layer's back (the drive's own write would make it forget everything).
    std::ofstream(drive.host("box/a.bsy"), std::ios::app) << "def";
    if (other_operation) LayerOperation another;
    LayerOperation goes_on(snapshot);
    EXPECT_EQ(InfoOf("C:\\BOX\\A.BSY").size, other_operation ? "6" : "3") << other_operation;
  }
}

// What a rename carried over is good for its own operation only: an attribute changed from
// outside after the rename is seen by the next one.
TEST(LayerOperationTest, AttributeCarriedOverARenameEndsWithTheOperation) {
  TempDrive drive;
  drive.write("box/a.fld", "abc");
  SetDosAttrib(drive, "box/a.fld", "0x21");
  {
    LayerOperation operation;
    ASSERT_TRUE(FileInfo("C:\\BOX\\A.FLD"));
    ASSERT_EQ(DosRename("C:\\BOX\\A.FLD", "C:\\BOX\\A.BSY"), kDosOk);
    EXPECT_EQ(InfoOf("C:\\BOX\\A.BSY").attributes, Attributes("R....A"));
  }
  SetDosAttrib(drive, "box/A.BSY", "0x20");
  LayerOperation next;
  EXPECT_EQ(InfoOf("C:\\BOX\\A.BSY").attributes, Attributes(".....A"));
}

// An attribute read long after the file last changed is not read again while the file stays
// as it is, so a change to it must still be seen: it moves the file's change time on.
TEST(LayerOperationTest, AttributeOfAnOldFileIsReadAgainAfterAChange) {
  TempDrive drive;
  drive.write("box/a.fld", "abc");
  drive.write("box/b.fld", "bb");
  SetDosAttrib(drive, "box/b.fld", "0x21");
  std::this_thread::sleep_for(std::chrono::milliseconds(4100));
  EXPECT_EQ(InfoOf("C:\\BOX\\A.FLD").attributes, Attributes(".....A"));
  EXPECT_EQ(InfoOf("C:\\BOX\\B.FLD").attributes, Attributes("R....A"));
  EXPECT_EQ(InfoOf("C:\\BOX\\A.FLD").attributes, Attributes(".....A"));
  SetDosAttrib(drive, "box/a.fld", "0x27");
  ASSERT_EQ(::removexattr(drive.host("box/b.fld").c_str(), "user.DOSATTRIB"), 0);
  EXPECT_EQ(InfoOf("C:\\BOX\\A.FLD").attributes, Attributes("RHS..A"));
  EXPECT_EQ(InfoOf("C:\\BOX\\B.FLD").attributes, Attributes(".....A"));
}

}  // namespace
}  // namespace boxmend::filesys
