#include "filesys/mailbox_state.h"

#include <gtest/gtest.h>

#include "driver/console.h"
#include "driver/run_options.h"
#include "filesys/file_info.h"
#include "test_support.h"

namespace boxmend::filesys {
namespace {

using boxmend::testing::TempDrive;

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
  EXPECT_TRUE(Box(kBoxUnlock, "C:\\POP\\JOHN.BSY"));
  EXPECT_EQ(drive.read("POP/JOHN.FLD"), "From a\n");
  EXPECT_FALSE(drive.exists("POP/JOHN.LCK"));
  EXPECT_FALSE(drive.exists("POP/JOHN.BSY"));
}

}  // namespace
}  // namespace boxmend::filesys
