#include "filesys/drives.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <filesystem>

#include "filesys/dos_calls.h"
#include "filesys/dos_failure.h"
#include "test_support.h"

namespace boxmend::filesys {
namespace {

using boxmend::testing::TempDrive;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
    ReloadDrives();
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
    ReloadDrives();
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(CurrentDirectoryTest, FromTheHostWorkingDirectory) {
  TempDrive drive;
  drive.mkdir("mavo/Pop");
  struct Case {
    const char* host_dir;
    const char* dos;
  } cases[] = {{"", "C:\\"}, {"mavo", "C:\\MAVO\\"}, {"mavo/Pop", "C:\\MAVO\\POP\\"}};
  for (const Case& c : cases) {
    std::filesystem::current_path(drive.host(c.host_dir));
    EXPECT_EQ(CurrentDirectory(), c.dos) << c.host_dir;
  }
}

TEST(CurrentDirectoryTest, DeepestRootNamesTheDrive) {
  TempDrive drive;
  drive.mkdir("inner/deeper");
  ScopedEnv d("BOXMEND_DRIVE_D", drive.host("inner").c_str());
  std::filesystem::current_path(drive.host("inner/deeper"));
  EXPECT_EQ(CurrentDirectory(), "D:\\DEEPER\\");
  std::filesystem::current_path(drive.root());
  EXPECT_EQ(CurrentDirectory(), "C:\\");
}

// A run holds its working directory; a directory the layer renames takes it along, and once
// the hold ends every question asks the host again.
TEST(CurrentDirectoryTest, HeldWorkingDirectoryFollowsTheLayersRenames) {
  TempDrive drive;
  drive.mkdir("mavo/pop");
  drive.mkdir("other");
  std::filesystem::current_path(drive.host("mavo/pop"));
  {
    WorkingDirectoryHold hold;
    EXPECT_EQ(CurrentDirectory(), "C:\\MAVO\\POP\\");
    ASSERT_EQ(DosRename("C:\\OTHER", "C:\\ELSE"), kDosOk);
    EXPECT_EQ(CurrentDirectory(), "C:\\MAVO\\POP\\");
    ASSERT_EQ(DosRename("C:\\MAVO", "C:\\MAVO2"), kDosOk);
    EXPECT_EQ(CurrentDirectory(), "C:\\MAVO2\\POP\\");
    EXPECT_EQ(HostWorkingDirectory(), std::filesystem::canonical(drive.host("MAVO2/pop")).string());
  }
  std::filesystem::current_path(drive.host("ELSE"));
  EXPECT_EQ(CurrentDirectory(), "C:\\ELSE\\");
}

TEST(CurrentDirectoryTest, EmptyOutsideEveryDrive) {
  TempDrive drive;
  drive.mkdir("c_root");
  ScopedEnv c("BOXMEND_DRIVE_C", drive.host("c_root").c_str());
  EXPECT_EQ(CurrentDirectory(), "");
  EXPECT_EQ(HostWorkingDirectory(), std::filesystem::canonical(drive.root()).string());
}

TEST(DriveRootTest, MappedDrivesOnlyAndHostRootWithoutAny) {
  TempDrive drive;
  EXPECT_EQ(DriveRoot('c'), std::filesystem::canonical(drive.root()).string());
  EXPECT_EQ(DriveRoot('D'), std::nullopt);
  ScopedEnv c("BOXMEND_DRIVE_C", nullptr);
  EXPECT_EQ(DriveRoot('C'), "/");
  EXPECT_EQ(DriveRoot('D'), std::nullopt);
}

TEST(DriveFreeBytesTest, FixedMeasuredOrNone) {
  TempDrive drive;
  struct statvfs info;
  ASSERT_EQ(::statvfs(drive.root().c_str(), &info), 0);
  std::uint64_t measured = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  // Other processes write to the same disk meanwhile; a megabyte either way is the same disk.
  EXPECT_NEAR(static_cast<double>(DriveFreeBytes(3)), static_cast<double>(measured), 1 << 20);
  EXPECT_EQ(DriveFreeBytes(4), 0u);   // D: is not mapped
  EXPECT_EQ(DriveFreeBytes(27), 0u);  // no such drive number
  {
    ScopedEnv fixed("BOXMEND_FREE_C", "1048575");
    EXPECT_EQ(DriveFreeBytes(3), 1048575u);
    EXPECT_EQ(DriveFreeBytes(0), 1048575u);  // the current drive is C:
  }
  {
    ScopedEnv huge("BOXMEND_FREE_C", "99999999999999999999999");
    EXPECT_EQ(DriveFreeBytes(3), UINT64_MAX);
  }
  {
    ScopedEnv junk("BOXMEND_FREE_C", "12MB");  // not a number: measured instead
    EXPECT_NEAR(static_cast<double>(DriveFreeBytes(3)), static_cast<double>(measured), 1 << 20);
  }
  ScopedEnv outside("BOXMEND_DRIVE_C", drive.host("missing").c_str());
  EXPECT_EQ(DriveFreeBytes(0), 0u);  // the working directory is on no drive
}

}  // namespace
}  // namespace boxmend::filesys
