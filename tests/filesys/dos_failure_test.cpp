/*
 * Pins down how host errno values become DOS error codes and how a DosFailure reports the failed
 * call, its path and its code.
 */
#include "filesys/dos_failure.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace boxmend::filesys {
namespace {

// Several host errors share one DOS code: ENOSPC, EDQUOT and EFBIG all become disk full.
TEST(DosErrorOfTest, HostErrorsAsDosErrors) {
  struct Case {
    int host;
    int dos;
  } cases[] = {
      {0, kDosOk},
      {ENOENT, kDosFileNotFound},
      {ENOTDIR, kDosPathNotFound},
      {EACCES, kDosAccessDenied},
      {EPERM, kDosAccessDenied},
      {EROFS, kDosAccessDenied},
      {ENOSPC, kDosDiskFull},
      {EDQUOT, kDosDiskFull},
      {EIO, kDosWriteFault},
      {EXDEV, kDosNotSameDevice},
      {EEXIST, kDosFileExists},
      {ENOTEMPTY, kDosAccessDenied},
      {EMFILE, kDosTooManyOpenFiles},
      {ENFILE, kDosTooManyOpenFiles},
      {EFBIG, kDosDiskFull},
  };
  for (const Case& c : cases) EXPECT_EQ(DosErrorOf(c.host), c.dos) << c.host;
}

// The literal 30 fixes the numeric value of kDosReadFault, which also appears in the message text.
TEST(DosFailureTest, CarriesCallPathAndError) {
  DosFailure failure("read", "C:\\POP\\JOHN.BSY", kDosReadFault);
  EXPECT_EQ(failure.call, "read");
  EXPECT_EQ(failure.path, "C:\\POP\\JOHN.BSY");
  EXPECT_EQ(failure.dos_error, 30);
  EXPECT_STREQ(failure.what(), "read C:\\POP\\JOHN.BSY: DOS error 30");
}

}  // namespace
}  // namespace boxmend::filesys
