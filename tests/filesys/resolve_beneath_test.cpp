#include "filesys/resolve_beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "filesys/drives.h"
#include "filesys/host_calls.h"
#include "test_support.h"

namespace boxmend::filesys {
namespace {

namespace fs = std::filesystem;
using boxmend::testing::TempDrive;

// A drive with a mailbox reached in every way a link can lead to it, and ways out: OUTSIDE
// lies beside the drive's root, on no drive.
class ResolveBeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    outside_ = drive_.root().string() + "-outside";
    fs::create_directories(outside_);
    std::ofstream(outside_ + "/SECRET") << "outside";
    drive_.write("real/pop/JOHN.FLD", "inside");
    fs::create_directory_symlink("real/pop", drive_.host("rel"));
    fs::create_directory_symlink(drive_.host("real/pop"), drive_.host("abs"));
    fs::create_directory_symlink("abs", drive_.host("chain"));
    fs::create_symlink(drive_.host("real/pop/JOHN.FLD"), drive_.host("real/abs.fld"));
    fs::create_directory_symlink(outside_, drive_.host("out_abs"));
    fs::create_directory_symlink("../" + fs::path(outside_).filename().string(),
                                 drive_.host("out_rel"));
    fs::create_symlink(outside_ + "/SECRET", drive_.host("real/out.fld"));
    fs::create_directory_symlink("/proc/self/cwd", drive_.host("magic"));
    fs::create_symlink("loop", drive_.host("loop"));
  }
  void TearDown() override { fs::remove_all(outside_); }

  // The inode that the descriptor OpenBeneath gives for the path below the root reaches, or
  // the errno it fails with (as a negative number).
  long Reached(const std::string& below, int flags) const {
    const int fd = OpenBeneath(drive_.root().string() + "/" + below, flags);
    if (fd < 0) return -errno;
    struct stat info;
    EXPECT_EQ(::fstat(fd, &info), 0);
    ::close(fd);
    return static_cast<long>(info.st_ino);
  }

  long Inode(const std::string& below) const {
    struct stat info;
    EXPECT_EQ(::stat(drive_.host(below).c_str(), &info), 0) << below;
    return static_cast<long>(info.st_ino);
  }

  TempDrive drive_;
  std::string outside_;
};

TEST_F(ResolveBeneathTest, LinksInsideAreFollowedAndLinksOutAreRefused) {
  struct Case {
    const char* below;
    int flags;
    const char* reaches;  // what it opens, below the root; nullptr: fails with error
    int error;
  };
  const Case cases[] = {
      {"real/pop/JOHN.FLD", O_RDONLY, "real/pop/JOHN.FLD", 0},
      {"rel/JOHN.FLD", O_RDONLY, "real/pop/JOHN.FLD", 0},
      // An absolute link is refused by the kernel's own check and walked again by hops.
      {"abs/JOHN.FLD", O_RDONLY, "real/pop/JOHN.FLD", 0},
      {"chain/JOHN.FLD", O_RDONLY, "real/pop/JOHN.FLD", 0},
      {"real/abs.fld", O_RDONLY, "real/pop/JOHN.FLD", 0},
      {"real/../rel/./JOHN.FLD", O_RDONLY, "real/pop/JOHN.FLD", 0},
      {"abs", O_PATH | O_DIRECTORY, "real/pop", 0},
      {"", O_PATH | O_DIRECTORY, "", 0},
      {"out_abs/SECRET", O_RDONLY, nullptr, EXDEV},
      {"out_rel/SECRET", O_RDONLY, nullptr, EXDEV},
      {"real/out.fld", O_RDONLY, nullptr, EXDEV},
      {"real/../../SECRET", O_RDONLY, nullptr, EXDEV},
      {"magic/real/pop/JOHN.FLD", O_RDONLY, nullptr, EXDEV},
      // The last component not followed: a link in its place is no file to open.
      {"real/abs.fld", O_RDONLY | O_NOFOLLOW, nullptr, ELOOP},
      {"real/out.fld", O_RDONLY | O_NOFOLLOW, nullptr, ELOOP},
      {"abs/JOHN.FLD", O_RDONLY | O_NOFOLLOW, "real/pop/JOHN.FLD", 0},
      {"loop", O_RDONLY, nullptr, ELOOP},
      {"real/pop/NONE.FLD", O_RDONLY, nullptr, ENOENT},
      {"real/pop/JOHN.FLD/X", O_RDONLY, nullptr, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.below);
    if (c.reaches != nullptr) {
      EXPECT_EQ(Reached(c.below, c.flags), Inode(c.reaches));
    } else {
      EXPECT_EQ(Reached(c.below, c.flags), -c.error);
    }
  }
  EXPECT_EQ(Reached("../" + fs::path(outside_).filename().string() + "/SECRET", O_RDONLY),
            -EXDEV);
}

// A kernel without openat2 (and a tracer that does not know it) is walked by hops alone:
// the same answers.
TEST_F(ResolveBeneathTest, WithoutOpenat2EveryPathIsWalkedByHops) {
  const struct {
    const char* below;
    const char* reaches;
    int error;
  } cases[] = {
      {"rel/JOHN.FLD", "real/pop/JOHN.FLD", 0},
      {"abs/JOHN.FLD", "real/pop/JOHN.FLD", 0},
      {"out_abs/SECRET", nullptr, EXDEV},
      {"out_rel/SECRET", nullptr, EXDEV},
  };
  HostCalls calls = RealHostCalls();
  calls.open_beneath = [](int, const char*, int, mode_t, std::uint64_t) {
    errno = ENOSYS;
    return -1;
  };
  UseHostCalls(&calls);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.below);
    EXPECT_EQ(Reached(c.below, O_RDONLY), c.reaches ? Inode(c.reaches) : -c.error);
  }
  UseHostCalls(nullptr);
}

// The root as the drive variable spells it (through a link to it) is the root as well: an
// absolute link that names it so stays inside.
TEST_F(ResolveBeneathTest, AbsoluteLinkThroughTheRootAsSpelledStaysInside) {
  const std::string alias = drive_.root().string() + "-alias";
  fs::create_directory_symlink(drive_.root(), alias);
  fs::create_directory_symlink(alias + "/real/pop", drive_.host("spelled"));
  ::setenv("BOXMEND_DRIVE_C", alias.c_str(), 1);
  ReloadDrives();
  EXPECT_EQ(Reached("spelled/JOHN.FLD", O_RDONLY), Inode("real/pop/JOHN.FLD"));
  ::setenv("BOXMEND_DRIVE_C", drive_.root().c_str(), 1);
  ReloadDrives();
  fs::remove(alias);
}

TEST_F(ResolveBeneathTest, PathOnNoDriveIsRefused) {
  EXPECT_LT(OpenBeneath(outside_ + "/SECRET", O_RDONLY), 0);
  EXPECT_EQ(errno, EXDEV);
  const BeneathDir dir(outside_);
  EXPECT_LT(dir.fd(), 0);
  EXPECT_EQ(dir.error(), EXDEV);
}

}  // namespace
}  // namespace boxmend::filesys
