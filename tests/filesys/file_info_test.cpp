/*
 * Checks the lookup that fills one shared record, FileInformation, with the attributes, date and
 * size of the first entry matching a DOS path. Each test builds a temporary drive, calls FileInfo,
 * then reads the record or asks InfoSize and InfoIsDirectory, which answer for the latest lookup.
 * Because the record outlives a call, the tests also pin down when it is cleared and when it is
 * left alone. The last test covers the free-space query and the console line it prints.
 */
#include "filesys/file_info.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "console_capture.h"
#include "test_support.h"

namespace boxmend::filesys {
namespace {

using boxmend::testing::ConsoleCapture;
using boxmend::testing::TempDrive;

const std::string kDot = "\xF9";

// The ASSERT inside returns from this helper only, so a failed time change is reported but the
// calling test runs on. Call it after the file is written, since writing sets a new modification
// time.
void SetTime(const TempDrive& drive, const char* relative, int year, int month, int day) {
  struct tm when = {};
  when.tm_year = year - 1900;
  when.tm_mon = month - 1;
  when.tm_mday = day;
  when.tm_hour = 12;
  std::time_t stamp = ::timegm(&when);  // TempDrive sets TZ=UTC
  struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, drive.host(relative).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(FileInfoTest, RecordOfTheFirstMatch) {
  TempDrive drive;
  drive.write("pop/john.fld", "From x\n");
  SetTime(drive, "pop/john.fld", 1980, 1, 1);
  drive.write("pop/ro.fld", "");
  ::chmod(drive.host("pop/ro.fld").c_str(), 0444);
  SetTime(drive, "pop/ro.fld", 2010, 12, 31);
  drive.write("pop/hid.bak", "abc");
  // 0x26 is archive (20h), system (04h) and hidden (02h), hence ".HS..A" below. The length 4
  // leaves out the terminating null.
  ASSERT_EQ(::setxattr(drive.host("pop/hid.bak").c_str(), "user.DOSATTRIB", "0x26", 4, 0), 0);
  drive.mkdir("pop/sub.bak");
  drive.mkdir("pop/sub");
  SetTime(drive, "pop/sub", 2099, 7, 4);
  struct Case {
    const char* path;
    const char* attributes;  // '.' stands for the F9h dot
    const char* date;
    const char* size;
  } cases[] = {
      {"C:\\POP\\JOHN.FLD", ".....A", "01/01/1980", "7"},
      {"C:\\POP\\RO.FLD", "R....A", "12/31/2010", "0"},
      {"C:\\POP\\SUB", "....D.", "07/04/2099", "0"},
      {"C:\\POP\\HID.BAK", ".HS..A", nullptr, "3"},
      {"C:\\POP\\*.BAK", ".HS..A", nullptr, "3"},  // hidden entries count, first in order
      {"C:\\POP\\S*.BAK", "....D.", nullptr, "0"},
      {"pop\\john.fld", ".....A", "01/01/1980", "7"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(FileInfo(c.path)) << c.path;
    std::string attributes = c.attributes;
    std::string expected;
    for (char a : attributes) expected += a == '.' ? kDot : std::string(1, a);
    EXPECT_EQ(FileInformation.attributes, expected) << c.path;
    // Rows without a date are entries whose time was not set, so just the ten-character length is
    // checked for them.
    if (c.date != nullptr) {
      EXPECT_EQ(FileInformation.date, c.date) << c.path;
    }
    EXPECT_EQ(FileInformation.date.size(), 10u) << c.path;
    EXPECT_EQ(FileInformation.size, c.size) << c.path;
  }
}

TEST(FileInfoTest, NothingFoundLeavesEmptyFields) {
  TempDrive drive;
  drive.write("pop/john.fld", "x");
  for (const char* path : {"C:\\POP\\MARY.FLD", "C:\\NONE\\JOHN.FLD", "Q:\\POP\\JOHN.FLD", "",
                           "C:\\POP\\*.BSY", "C:\\POP\\", "C:"}) {
    // Fills the record anew in each round, so the empty fields below prove that the failed lookup
    // cleared it.
    ASSERT_TRUE(FileInfo("C:\\POP\\JOHN.FLD"));
    EXPECT_FALSE(FileInfo(path)) << path;
    EXPECT_EQ(FileInformation.attributes, "") << path;
    EXPECT_EQ(FileInformation.date, "") << path;
    EXPECT_EQ(FileInformation.size, "") << path;
    EXPECT_EQ(InfoSize(), 0u) << path;
    EXPECT_FALSE(InfoIsDirectory()) << path;
  }
}

TEST(FileInfoTest, DriveRootAnswersWithoutTouchingTheRecord) {
  TempDrive drive;
  drive.write("john.fld", "12");
  ASSERT_TRUE(FileInfo("JOHN.FLD"));
  EXPECT_TRUE(FileInfo("C:\\"));
  EXPECT_EQ(FileInformation.size, "2");
  EXPECT_TRUE(FileInfo("Q:\\"));  // the shortcut asks nobody, as on DOS
}

TEST(FileInfoTest, SizesPastTwoAndFourGigabytesStayPositive) {
  TempDrive drive;
  drive.write("big.fld", "");
  struct Case {
    std::uint64_t size;
    // 2^31 would turn negative in a signed 32-bit size, and 2^32 + 1 would wrap to 1 in an
    // unsigned one.
    const char* text;
  } cases[] = {{(1ull << 31), "2147483648"}, {(1ull << 32) + 1, "4294967297"}};
  for (const Case& c : cases) {
    std::filesystem::resize_file(drive.host("big.fld"), c.size);  // sparse
    ASSERT_TRUE(FileInfo("BIG.FLD"));
    EXPECT_EQ(FileInformation.size, c.text);
    EXPECT_EQ(InfoSize(), c.size);
  }
}

TEST(DiskFreeTest, AnswersWithItsDebugLine) {
  TempDrive drive;
  ::setenv("BOXMEND_FREE_C", "1048576", 1);
  ConsoleCapture console;
  EXPECT_EQ(DiskFree(3), 1048576u);
  EXPECT_EQ(console.Take(), "[D] Drive 3 reports at least 1,048,576 bytes free space.\r\n");
  EXPECT_EQ(DiskFree(4), 0u);
  // Take also empties the capture, so this line stands alone. An unmapped drive still prints its
  // line, with 0 bytes.
  EXPECT_EQ(console.Take(), "[D] Drive 4 reports at least 0 bytes free space.\r\n");
  ::unsetenv("BOXMEND_FREE_C");
}

}  // namespace
}  // namespace boxmend::filesys
