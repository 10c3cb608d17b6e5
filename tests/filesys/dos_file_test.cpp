#include "filesys/dos_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "filesys/dos_failure.h"
#include "filesys/file_stamp.h"
#include "test_support.h"

namespace boxmend::filesys {
namespace {

using boxmend::testing::TempDrive;

int OpenError(const std::string& dos, DosFile::Access access) {
  try {
    DosFile::Open(dos, access);
  } catch (const DosFailure& failure) {
    EXPECT_EQ(failure.call, "open");
    EXPECT_EQ(failure.path, dos);
    return failure.dos_error;
  }
  return kDosOk;
}

struct OpenCase {
  const char* dos;
  DosFile::Access access;
  int error;
};

int CreateError(const std::string& dos) {
  try {
    DosFile::Create(dos);
  } catch (const DosFailure& failure) {
    return failure.dos_error;
  }
  return kDosOk;
}

TEST(DosFileTest, OpenRefusals) {
  TempDrive drive;
  drive.write("ro.fld", "r");
  ::chmod(drive.host("ro.fld").c_str(), 0444);
  drive.write("ro_attr.fld", "r");
  ASSERT_EQ(::setxattr(drive.host("ro_attr.fld").c_str(), "user.DOSATTRIB", "0x01", 4, 0), 0);
  drive.write("hidden.fld", "h");
  ASSERT_EQ(::setxattr(drive.host("hidden.fld").c_str(), "user.DOSATTRIB", "0x22", 4, 0), 0);
  ASSERT_EQ(::mkfifo(drive.host("fifo.fld").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(drive.host("fifo_target").c_str(), 0644), 0);
  std::filesystem::create_symlink("fifo_target", drive.host("fifolink.fld"));
  drive.mkdir("dir.fld");
  using A = DosFile::Access;
  const OpenCase cases[] = {
      {"RO.FLD", A::kRead, kDosOk},
      {"RO.FLD", A::kReadWrite, kDosAccessDenied},  // as root too
      {"RO_ATTR.FLD", A::kReadWrite, kDosAccessDenied},
      {"HIDDEN.FLD", A::kReadWrite, kDosOk},
      {"FIFO.FLD", A::kRead, kDosAccessDenied},  // refused at once, no writer awaited
      {"FIFO.FLD", A::kReadWrite, kDosAccessDenied},
      {"FIFOLINK.FLD", A::kRead, kDosAccessDenied},
      {"DIR.FLD", A::kRead, kDosAccessDenied},
      {"MISSING.FLD", A::kRead, kDosFileNotFound},
      {"NONE\\X.FLD", A::kRead, kDosPathNotFound},
      {"*.FLD", A::kRead, kDosFileNotFound},
  };
  for (const OpenCase& c : cases) EXPECT_EQ(OpenError(c.dos, c.access), c.error) << c.dos;
  EXPECT_EQ(CreateError("RO.FLD"), kDosAccessDenied);
  EXPECT_EQ(CreateError("FIFO.FLD"), kDosAccessDenied);
  EXPECT_EQ(CreateError("FIFOLINK.FLD"), kDosAccessDenied);
  EXPECT_EQ(CreateError("DIR.FLD"), kDosAccessDenied);
  EXPECT_EQ(CreateError("NONE\\X.FLD"), kDosPathNotFound);
  EXPECT_EQ(drive.read("ro.fld"), "r");
}

TEST(DosFileTest, CreateSpellsNewNamesAndReusesExistingOnes) {
  TempDrive drive;
  drive.write("old.fld", "old content");
  {
    DosFile file = DosFile::Create("C:\\OLD.FLD");
    file.Write("new");
    file.Close();
  }
  EXPECT_EQ(drive.read("old.fld"), "new");
  EXPECT_FALSE(drive.exists("OLD.FLD"));
  {
    DosFile file = DosFile::Create("C:\\New.Bak");
    file.Write("x");
  }  // the destructor writes what is buffered
  EXPECT_EQ(drive.read("New.Bak"), "x");
  char value[8];
  EXPECT_LT(::getxattr(drive.host("New.Bak").c_str(), "user.DOSATTRIB", value, sizeof(value)), 0);
}

// Another writer appends right after the open: the open's stamp and length are the file as
// it was opened, so a later stamp by name tells the change; once the file is read, its length
// is asked of the host again.
TEST(DosFileTest, TheOpenedStampIsTheFileAsOpened) {
  TempDrive drive;
  drive.write("BOX.BSY", "From a\n");
  DosFile file = DosFile::Open("BOX.BSY", DosFile::Access::kRead);
  const int writer = ::open(drive.host("BOX.BSY").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "more\n", 5), 5);
  ::close(writer);
  ASSERT_TRUE(file.OpenedStamp().has_value());
  EXPECT_EQ(file.OpenedStamp()->size_bytes, 7u);
  EXPECT_NE(StampOf("BOX.BSY"), file.OpenedStamp());
  EXPECT_EQ(file.Length(), 7u);
  char buffer[4];
  EXPECT_EQ(file.Read(buffer, sizeof buffer), sizeof buffer);
  EXPECT_EQ(file.Length(), 12u);
  EXPECT_FALSE(DosFile::Create("NEW.BAK").OpenedStamp().has_value());
}

TEST(DosFileTest, BufferedWritesAreSeenByReadsAndLength) {
  TempDrive drive;
  DosFile file = DosFile::Create("F.TXT");
  std::string line(100, 'a');
  for (int i = 0; i < 1000; ++i) file.Write(line);  // crosses the write buffer
  EXPECT_EQ(file.Position(), 100000u);
  EXPECT_EQ(file.Length(), 100000u);
  file.Seek(5);
  file.Write("XYZ");
  file.Seek(3);
  char buffer[8] = {};
  EXPECT_EQ(file.Read(buffer, 6), 6u);
  EXPECT_EQ(std::string(buffer, 6), "aaXYZa");
  EXPECT_EQ(file.Position(), 9u);
  file.Seek(100001);  // past the end: the line reader's end mark
  EXPECT_EQ(file.Read(buffer, 8), 0u);
  EXPECT_EQ(file.Position(), 100001u);
  file.Seek(99998);
  EXPECT_EQ(file.Read(buffer, 8), 2u);
  file.Sync();
  file.Close();
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(drive.read("F.TXT").size(), 100000u);
}

// A file outside the drive is reached neither through a symbolic link (also not through a
// chain of them that starts inside) nor changed in place through a second hard link; links
// inside the drive work as before. The outside file keeps every byte.
TEST(DosFileTest, LinksOutOfTheDriveAndSharedFilesAreRefused) {
  TempDrive drive;
  char outside_template[] = "/tmp/boxmend-outside-XXXXXX";
  ASSERT_NE(::mkdtemp(outside_template), nullptr);
  const std::filesystem::path outside(outside_template);
  const std::filesystem::path target = outside / "secret";
  { std::ofstream(target) << "outside"; }
  drive.write("inside.fld", "inside");
  std::filesystem::create_symlink(target, drive.host("out.fld"));
  std::filesystem::create_symlink("out.fld", drive.host("chain.fld"));
  std::filesystem::create_symlink("inside.fld", drive.host("in.fld"));
  std::filesystem::create_hard_link(target, drive.host("hard.fld"));
  drive.write("shared.fld", "shared");
  std::filesystem::create_hard_link(drive.host("shared.fld"), drive.host("shared2.fld"));
  using A = DosFile::Access;
  const OpenCase cases[] = {
      {"OUT.FLD", A::kRead, kDosAccessDenied},
      {"OUT.FLD", A::kReadWrite, kDosAccessDenied},
      {"CHAIN.FLD", A::kRead, kDosAccessDenied},
      {"IN.FLD", A::kRead, kDosOk},
      {"IN.FLD", A::kReadWrite, kDosOk},
      {"HARD.FLD", A::kRead, kDosOk},  // reading changes nothing
      {"HARD.FLD", A::kReadWrite, kDosAccessDenied},
      {"SHARED.FLD", A::kReadWrite, kDosAccessDenied},  // also when both names are inside
  };
  for (const OpenCase& c : cases) EXPECT_EQ(OpenError(c.dos, c.access), c.error) << c.dos;
  EXPECT_EQ(CreateError("HARD.FLD"), kDosAccessDenied);
  EXPECT_EQ(CreateError("OUT.FLD"), kDosAccessDenied);
  try {
    DosFile::Open("OUT.FLD", A::kRead);
  } catch (const DosFailure& failure) {
    EXPECT_EQ(failure.refusal, kRefusedLinkOut);
  }
  try {
    DosFile::Open("HARD.FLD", A::kReadWrite);
  } catch (const DosFailure& failure) {
    EXPECT_EQ(failure.refusal, kRefusedLinked);
  }
  std::ifstream in(target);
  std::string bytes;
  std::getline(in, bytes);
  EXPECT_EQ(bytes, "outside");
  EXPECT_EQ(drive.read("shared.fld"), "shared");
  std::filesystem::remove_all(outside);
}

// A write of zero bytes sets the length to the position: back from longer, and out to
// longer, with bytes still buffered before it written first.
TEST(DosFileTest, WriteOfZeroBytesSetsTheLength) {
  TempDrive drive;
  DosFile file = DosFile::Create("F.TXT");
  file.Write("abcdef");
  file.Seek(2);
  file.Write("X");
  file.Write("");
  EXPECT_EQ(file.Length(), 3u);
  file.Seek(5);
  file.Write("");
  file.Close();
  EXPECT_EQ(drive.read("F.TXT"), std::string("abX\0\0", 5));
}

TEST(DosFileTest, WritingPastTheEndExtends) {
  TempDrive drive;
  DosFile file = DosFile::Create("F.TXT");
  file.Write("ab");
  file.Seek(4);
  file.Write("c");
  file.Close();
  EXPECT_EQ(drive.read("F.TXT"), std::string("ab\0\0c", 5));
}

TEST(DosFileTest, ReadOnlyAccessRefusesWrites) {
  TempDrive drive;
  drive.write("f.txt", "abc");
  DosFile file = DosFile::Open("F.TXT", DosFile::Access::kRead);
  try {
    file.Write("x");
    file.Flush();
    FAIL() << "write to a file opened for reading";
  } catch (const DosFailure& failure) {
    EXPECT_EQ(failure.call, "write");
  }
  file.Close();
  EXPECT_EQ(drive.read("f.txt"), "abc");
}

TEST(DosFileTest, WriteFailureThrowsOnceWithItsDosError) {
  TempDrive drive;
  // A file size limit makes the host refuse the write past it (EFBIG), as a full disk would.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  int error = kDosOk;
  std::string call;
  {
    DosFile file = DosFile::Create("C:\\FULL.BAK");
    file.Write(std::string(8192, 'x'));
    try {
      file.Flush();
    } catch (const DosFailure& failure) {
      error = failure.dos_error;
      call = failure.call;
    }
  }  // the destructor does not try the lost bytes again
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(call, "write");
  EXPECT_EQ(error, kDosDiskFull);
}

TEST(DosFileTest, SizesPastFourGigabytes) {
  TempDrive drive;
  drive.write("big.fld", "");
  std::filesystem::resize_file(drive.host("big.fld"), (5ull << 30) + 7);  // sparse
  DosFile file = DosFile::Open("BIG.FLD", DosFile::Access::kRead);
  EXPECT_EQ(file.Length(), (5ull << 30) + 7);
  file.Seek(5ull << 30);
  char buffer[16];
  EXPECT_EQ(file.Read(buffer, sizeof(buffer)), 7u);
}

TEST(DosFileTest, MovedFileKeepsItsDescriptor) {
  TempDrive drive;
  DosFile first = DosFile::Create("A.TXT");
  first.Write("a");
  DosFile second = std::move(first);
  EXPECT_FALSE(first.IsOpen());
  second.Write("b");
  DosFile third = DosFile::Create("B.TXT");
  third = std::move(second);  // B.TXT is closed, A.TXT goes on
  third.Write("c");
  third.Close();
  EXPECT_EQ(drive.read("A.TXT"), "abc");
}

// The write lease of a handle: refused while any other open of the file exists (ours too),
// and, once taken, the length is what the file holds then, also when a writer appended and
// let go of it between the open and the lease.
TEST(DosFileLeaseTest, TakenOnlyWhenTheFileIsOpenNowhereElse) {
  TempDrive drive;
  drive.write("BOX.FLD", "From a\n");
  const std::string host = drive.host("BOX.FLD").string();
  struct Case {
    const char* name;
    int other_flags;  // an open of the file beside the handle's; -1 for none
    LeaseTake take;
  } cases[] = {
      {"alone", -1, LeaseTake::kTaken},
      {"beside a writer", O_WRONLY | O_APPEND, LeaseTake::kOpenElsewhere},
      {"beside a reader", O_RDONLY, LeaseTake::kOpenElsewhere},
  };
  for (const Case& c : cases) {
    DosFile file = DosFile::Open("C:\\BOX.FLD", DosFile::Access::kRead);
    const int other = c.other_flags < 0 ? -1 : ::open(host.c_str(), c.other_flags);
    EXPECT_EQ(file.TakeLease(), c.take) << c.name;
    EXPECT_EQ(file.Leased(), c.take == LeaseTake::kTaken) << c.name;
    if (other >= 0) ::close(other);
  }
  DosFile file = DosFile::Open("C:\\BOX.FLD", DosFile::Access::kRead);
  EXPECT_EQ(file.Length(), 7u);
  const int writer = ::open(host.c_str(), O_WRONLY | O_APPEND);
  ASSERT_EQ(::write(writer, "more\n", 5), 5);
  ::close(writer);
  ASSERT_EQ(file.TakeLease(), LeaseTake::kTaken);
  EXPECT_EQ(file.Length(), 12u);
}

// An open of the leased file by another program breaks the lease: it is held no longer, the
// next read once the lease is due to be checked throws LeaseBroken, and so does every read
// after it until the watch ends (the way back may read).
TEST(DosFileLeaseTest, ABreakIsSeenByTheReadsThatFollow) {
  TempDrive drive;
  drive.write("BOX.FLD", "From a\nbody\n");
  DosFile file = DosFile::Open("C:\\BOX.FLD", DosFile::Access::kRead);
  ASSERT_EQ(file.TakeLease(), LeaseTake::kTaken);
  EXPECT_TRUE(file.LeaseSole());
  // A non-blocking open starts the break and answers at once.
  EXPECT_LT(::open(drive.host("BOX.FLD").c_str(), O_RDONLY | O_NONBLOCK), 0);
  EXPECT_EQ(file.Lease(), LeaseState::kBreaking);
  EXPECT_FALSE(file.LeaseSole());
  ::usleep(static_cast<useconds_t>(2 * kLeaseCheckEvery / 1000));
  char byte = 0;
  EXPECT_THROW(file.ReadAt(0, &byte, 1), LeaseBroken);
  EXPECT_THROW(file.ReadAt(0, &byte, 1), LeaseBroken);
  file.EndLeaseWatch();
  EXPECT_EQ(file.ReadAt(0, &byte, 1), 1u);
  file.ReleaseLease();
  EXPECT_EQ(file.Lease(), LeaseState::kGone);
}

}  // namespace
}  // namespace boxmend::filesys
