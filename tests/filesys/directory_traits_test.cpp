/*
 * Checks that CopyDirectoryTraits gives one directory the mode, owner and DOS attribute value of
 * another, and that it refuses when either side is not a real directory. Sources are prepared and
 * results read back through host calls, so only the copy itself goes through DOS paths.
 */
#include "filesys/directory_traits.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "filesys/dos_paths.h"
#include "test_support.h"

namespace boxmend::filesys {
namespace {

namespace fs = std::filesystem;
using boxmend::testing::TempDrive;

// Reads the attribute of the path itself, not of a link's target. A missing value, or one longer
// than the 64-byte buffer, gives "none".
std::string dos_attrib_of(const fs::path& path) {
  char value[64];
  const ssize_t size = ::lgetxattr(path.c_str(), "user.DOSATTRIB", value, sizeof value);
  return size < 0 ? "none" : std::string(value, static_cast<std::size_t>(size));
}

TEST(CopyDirectoryTraitsTest, NewDirectoryTakesModeOwnerAndDosAttributes) {
  TempDrive drive;
  drive.mkdir("OLD");
  drive.mkdir("NEW");
  const std::string samba_value("0x12\0\0\0\x03binary", 14);
  ASSERT_EQ(::setxattr(drive.host("OLD").c_str(), "user.DOSATTRIB", samba_value.data(),
                       samba_value.size(), 0),
            0);
  // Only root may give a directory to another owner, so other users skip the owner checks.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(drive.host("OLD").c_str(), 1234, 5678), 0);
  }
  fs::permissions(drive.host("OLD"), fs::perms(02750));

  EXPECT_TRUE(CopyDirectoryTraits("C:\\OLD", "C:\\NEW"));

  struct stat status {};
  ASSERT_EQ(::stat(drive.host("NEW").c_str(), &status), 0);
  // The mask drops the file type but keeps the set-group-ID bit: 042750 becomes 02750.
  EXPECT_EQ(status.st_mode & 07777, 02750u);
  if (root) {
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 5678u);
  }
  EXPECT_EQ(dos_attrib_of(drive.host("NEW")), samba_value);
}

TEST(CopyDirectoryTraitsTest, RefusesWhatIsNoDirectory) {
  TempDrive drive;
  drive.mkdir("DIR");
  drive.write("FILE", "x");
  fs::create_directory_symlink("DIR", drive.host("LINK"));
  ForgetDirectoryIndex();
  const fs::perms before = fs::status(drive.host("DIR")).permissions();
  // The first three cases have a bad source, the last three a bad target. LINK is refused although
  // it leads to a directory.
  struct Case {
    const char* from;
    const char* to;
  } cases[] = {
      {"C:\\FILE", "C:\\DIR"}, {"C:\\LINK", "C:\\DIR"}, {"C:\\MISSING", "C:\\DIR"},
      {"C:\\DIR", "C:\\FILE"}, {"C:\\DIR", "C:\\LINK"}, {"C:\\DIR", "C:\\MISSING"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(CopyDirectoryTraits(c.from, c.to)) << c.from << " -> " << c.to;
  }
  // A refused call must not have changed DIR's mode on the way.
  EXPECT_EQ(fs::status(drive.host("DIR")).permissions(), before);
}

}  // namespace
}  // namespace boxmend::filesys
