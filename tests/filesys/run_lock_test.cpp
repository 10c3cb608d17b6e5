#include "filesys/run_lock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "filesys/drives.h"
#include "filesys/host_faults.h"
#include "test_support.h"

namespace boxmend::filesys {
namespace {

using boxmend::testing::TempDrive;
using State = RunLock::State;

// One holder at a time, however the control file is reached: by another spelling, through a
// link inside the drive, or from another drive mapped onto the same directory. Let go, it is
// free again.
TEST(RunLockTest, OneHolderAtATimeHoweverTheFileIsNamed) {
  TempDrive drive;
  drive.write("MAVO/MAVO.CTL", "MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\n");
  std::filesystem::create_directory_symlink("MAVO", drive.host("LINKED"));
  ::setenv("BOXMEND_DRIVE_D", drive.host("MAVO").c_str(), 1);
  ReloadDrives();
  std::optional<RunLock> first;
  first.emplace("C:\\MAVO\\MAVO.CTL");
  EXPECT_EQ(first->state(), State::kHeld);
  for (const char* other : {"C:\\MAVO\\MAVO.CTL", "c:\\mavo\\mavo.ctl", "C:\\LINKED\\MAVO.CTL",
                            "D:\\MAVO.CTL"}) {
    EXPECT_EQ(RunLock(other).state(), State::kTaken) << other;
  }
  first.reset();
  EXPECT_EQ(RunLock("D:\\MAVO.CTL").state(), State::kHeld);
  EXPECT_EQ(RunLock("C:\\MAVO\\NONE.CTL").state(), State::kNotOffered);
  ::unsetenv("BOXMEND_DRIVE_D");
  ReloadDrives();
}

// A file system that gives no such locks (a network file system may refuse them): the run is
// told so and goes on without one; only a lock that another holds stops it.
TEST(RunLockTest, LocksTheFileSystemRefusesAreNotOffered) {
  TempDrive drive;
  drive.write("MAVO/MAVO.CTL", "MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\n");
  for (int error : {ENOLCK, EOPNOTSUPP, EBADF}) {
    const FaultPlan plan({FailCall(HostCall::kLock, error)});
    EXPECT_EQ(RunLock("C:\\MAVO\\MAVO.CTL").state(), State::kNotOffered) << error;
  }
}

}  // namespace
}  // namespace boxmend::filesys
