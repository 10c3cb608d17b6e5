/*
 * Exercises the tree in which mail is kept: how a DOS path maps to a place in it, how run
 * directories are named, whether the tree lies inside a mailbox directory, and how bytes are
 * copied into it. The first tests work on strings and settings alone or with a drive. The
 * KeptFileTest cases open a busy file, append ranges of it to a KeptFile and then look at the
 * result on the host.
 */
#include "filesys/kept_mail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "filesys/dos_failure.h"
#include "filesys/dos_file.h"
#include "test_support.h"

namespace boxmend::filesys {
namespace {

using boxmend::testing::TempDrive;
using boxmend::testing::TempKeep;

TEST(KeptPathTest, ADosPathIsItsPlaceInTheTree) {
  struct Case {
    const char* dos_path;
    const char* current_directory;
    std::optional<std::string> kept;
  } cases[] = {
      {"C:\\MAVO\\POP\\JOHN.FLD", "C:\\", "C/MAVO/POP/JOHN.FLD"},
      {"c:\\mavo\\pop\\alice.fld", "C:\\", "C/mavo/pop/alice.fld"},
      {"C:/MAVO/POP/JOHN.FLD", "C:\\", "C/MAVO/POP/JOHN.FLD"},
      {"\\MAVO\\POP\\JOHN.FLD", "D:\\WORK\\", "D/MAVO/POP/JOHN.FLD"},
      {"POP\\JOHN.FLD", "C:\\MAVO\\", "C/MAVO/POP/JOHN.FLD"},
      {"C:POP\\JOHN.FLD", "C:\\MAVO\\", "C/MAVO/POP/JOHN.FLD"},
      {"D:POP\\JOHN.FLD", "C:\\MAVO\\", "D/POP/JOHN.FLD"},
      {"C:\\MAVO\\.\\POP\\..\\POP\\JOHN.FLD", "C:\\", "C/MAVO/POP/JOHN.FLD"},
      {"C:\\..\\..\\JOHN.FLD", "C:\\", "C/JOHN.FLD"},
      {"C:\\MAVO\\POP\\", "C:\\", std::nullopt},
      {"C:\\MAVO\\POP\\..", "C:\\", std::nullopt},
      {"C:\\", "C:\\", std::nullopt},
      {"", "C:\\", std::nullopt},
      {"\\\\SERVER\\SHARE\\JOHN.FLD", "C:\\", std::nullopt},
      {"JOHN.FLD", "", std::nullopt},
      {"1:\\JOHN.FLD", "C:\\", std::nullopt},
      {"C:\\MAVO\\*.FLD", "C:\\", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeptPathOf(c.dos_path, c.current_directory), c.kept) << c.dos_path;
  }
  EXPECT_EQ(DosPathOfKept("C/MAVO/POP/JOHN.FLD"), "C:\\MAVO\\POP\\JOHN.FLD");
}

TEST(KeptRunNameTest, NamesAreTheRunsStartInUtc) {
  EXPECT_EQ(KeptRunNameOf(1798239322), "20261225T225522Z");
  // A suffix leaves the start unchanged and may run from 2 to 99 without a leading zero. Dates
  // must exist, so month 13 and 30 February are refused, as are other names that may stand in the
  // directory.
  struct Case {
    const char* name;
    std::optional<std::int64_t> start;
  } cases[] = {
      {"20261225T225522Z", 1798239322},
      {"20261225T225522Z-2", 1798239322},
      {"20261225T225522Z-99", 1798239322},
      {"20261225T225522Z-1", std::nullopt},
      {"20261225T225522Z-02", std::nullopt},
      {"20261225T225522Z-100", std::nullopt},
      {"20261225T225522Z-", std::nullopt},
      {"20261225T225522", std::nullopt},
      {"20261225t225522Z", std::nullopt},
      {"20261325T225522Z", std::nullopt},
      {"20260230T225522Z", std::nullopt},
      {"2026-12-25T22:55", std::nullopt},
      {"restore.log", std::nullopt},
      {"C", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(KeptRunStartOf(c.name), c.start) << c.name;
}

// A mailbox directory holds the keep directory when it is it or lies above it, links
// resolved on both sides.
TEST(KeepDirectoryInsideTest, FoundThroughLinksToo) {
  TempDrive drive;
  drive.mkdir("MAVO/POP/KEEP");
  drive.mkdir("MAVO/OTHER");
  std::filesystem::create_directory_symlink(drive.host("MAVO/POP"), drive.host("LINKED"));
  struct Case {
    std::string keep;
    std::optional<std::string> inside;
  } cases[] = {
      {drive.host("MAVO/POP/KEEP").string(), "C:\\MAVO\\POP\\"},
      {drive.host("MAVO/POP").string(), "C:\\MAVO\\POP\\"},
      {drive.host("LINKED/KEEP").string(), "C:\\MAVO\\POP\\"},
      {drive.host("MAVO/OTHER").string(), std::nullopt},
      {drive.host("MAVO").string(), std::nullopt},
  };
  for (const Case& c : cases) {
    ::setenv("BOXMEND_KEEP", c.keep.c_str(), 1);
    // The settings must be reloaded after each change of the variable, or the question would be
    // put to the earlier value.
    ReloadKeepSettings();
    EXPECT_EQ(KeepDirectoryInside({"C:\\MAVO\\POP\\"}), c.inside) << c.keep;
    // The answer is the mailbox directory as the caller spelled it, not its resolved form.
    EXPECT_EQ(KeepDirectoryInside({"C:\\LINKED\\"}), c.inside ? "C:\\LINKED\\" : c.inside) << c.keep;
  }
  ::unsetenv("BOXMEND_KEEP");
  ReloadKeepSettings();
}

class KeptFileTest : public ::testing::Test {
 protected:
  // Looks in the last run listed, so a KeptFile must have made its run directory before this is
  // called.
  std::filesystem::path KeptHost(std::string_view kept_path) const {
    return keep_.root() / keep_.Runs().back() / std::string(kept_path);
  }
  TempDrive drive_;
  TempKeep keep_;
};

// The bytes go as they are in the busy file, NULs and all; a new kept file and every
// directory made for it are the owner's alone, whatever the umask, and the file takes the
// mailbox's owner and group.
TEST_F(KeptFileTest, BytesAsTheyStandPrivateAndTheMailboxsOwner) {
  // The length is given because the NULs would otherwise end the string at the first one.
  const std::string mailbox("From a\r\nx\0y\r\nFrom b\r\n\0\0\r\n", 25);
  drive_.write("MAVO/POP/JOHN.BSY", mailbox);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(drive_.host("MAVO/POP/JOHN.BSY").c_str(), 1234, 5678), 0);
  }
  // With no umask to take bits away, the private modes checked below can only come from the code
  // that creates the files.
  const mode_t old_umask = ::umask(0);
  {
    const DosFile busy = DosFile::Open("C:\\MAVO\\POP\\JOHN.BSY", DosFile::Access::kRead);
    KeptFile kept("C:\\MAVO\\POP\\JOHN.FLD", busy);
    EXPECT_FALSE(kept.made());
    // Bytes 8 to 14 end with the "Fr" of the second "From", and bytes 15 to 24 go on with "om b",
    // so the ranges need not follow lines. With the "--" between them that makes 7 + 2 + 10 = 19.
    kept.AppendFrom(8, 7);
    kept.Append("--");
    kept.AppendFrom(15, 10);
    kept.Sync();
    EXPECT_EQ(kept.appended(), 19u);
    EXPECT_EQ(kept.host_path(), KeptHost("C/MAVO/POP/JOHN.FLD").string());
  }
  ::umask(old_umask);
  EXPECT_EQ(keep_.Kept(), mailbox.substr(8, 7) + "--" + mailbox.substr(15));
  struct stat info;
  for (const char* dir : {"", "C", "C/MAVO", "C/MAVO/POP"}) {
    ASSERT_EQ(::lstat(KeptHost(dir).c_str(), &info), 0) << dir;
    EXPECT_EQ(info.st_mode & 07777, 0700u) << dir;
  }
  ASSERT_EQ(::lstat(KeptHost("C/MAVO/POP/JOHN.FLD").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(info.st_uid, 1234u);
    EXPECT_EQ(info.st_gid, 5678u);
  }
  ASSERT_EQ(::lstat(KeptHost("restore.log").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
}

// Cutting back gives back only what this object appended: an existing kept file keeps what
// it held, a file this object made goes.
TEST_F(KeptFileTest, CutBackGivesBackOnlyItsOwnBytes) {
  drive_.write("MAVO/POP/JOHN.BSY", "From a\nbody\n");
  const DosFile busy = DosFile::Open("C:\\MAVO\\POP\\JOHN.BSY", DosFile::Access::kRead);
  {
    KeptFile first("C:\\MAVO\\POP\\JOHN.FLD", busy);
    first.AppendFrom(0, 7);
    first.Sync();
  }
  {
    // A second object for the same path goes on in the same file: it starts at 7, after the first
    // one's bytes, and adds 5. Cutting back returns the file to 7 bytes.
    KeptFile second("C:\\MAVO\\POP\\JOHN.FLD", busy);
    second.AppendFrom(7, 5);
    EXPECT_EQ(second.start(), 7u);
    EXPECT_EQ(keep_.Kept(), "From a\nbody\n");
    EXPECT_TRUE(second.CutBack());
  }
  EXPECT_EQ(keep_.Kept(), "From a\n");
  {
    KeptFile made("C:\\MAVO\\POP\\MARY.FLD", busy);
    made.AppendFrom(0, 7);
    EXPECT_TRUE(made.CutBack());
  }
  EXPECT_FALSE(std::filesystem::exists(KeptHost("C/MAVO/POP/MARY.FLD")));
}

// A link in the kept tree is never gone through: what stands there is refused, and nothing
// reaches the place it leads to; a source that ends short is a read failure.
TEST_F(KeptFileTest, LinksInTheTreeAndShortSourcesAreRefused) {
  drive_.write("MAVO/POP/JOHN.BSY", "From a\nbody\n");
  const DosFile busy = DosFile::Open("C:\\MAVO\\POP\\JOHN.BSY", DosFile::Access::kRead);
  {
    // Appending and cutting back once leaves the run's directories in place without the file, so
    // that C/MAVO can be swapped for a link.
    KeptFile made("C:\\MAVO\\POP\\JOHN.FLD", busy);
    made.AppendFrom(0, 1);
    made.CutBack();
  }
  drive_.mkdir("ELSEWHERE");
  std::filesystem::remove_all(KeptHost("C/MAVO"));
  std::filesystem::create_directory_symlink(drive_.host("ELSEWHERE"), KeptHost("C/MAVO"));
  // Construction succeeds even with the link in the way; the refusal comes with the append. Not
  // even the POP directory may appear behind the link.
  KeptFile linked("C:\\MAVO\\POP\\JOHN.FLD", busy);
  EXPECT_THROW(linked.AppendFrom(0, 7), KeepFailure);
  EXPECT_TRUE(std::filesystem::is_empty(drive_.host("ELSEWHERE")));
  // This path avoids the link, so only the source can fail: it has 12 bytes, and 100 are asked for
  // from offset 7. The different exception type tells a failed read from a failure of the keep.
  KeptFile other("C:\\OTHER\\JOHN.FLD", busy);
  EXPECT_THROW(other.AppendFrom(7, 100), DosFailure);
}

}  // namespace
}  // namespace boxmend::filesys
