/*
 * Turns host errno values into DOS error codes and builds the exceptions that carry such a code
 * with the DOS path and any failed host call.
 */
#include "filesys/dos_failure.h"

#include <cerrno>
#include <utility>

namespace boxmend::filesys {

int DosErrorOf(int host_errno) {
  switch (host_errno) {
    case 0:
      return kDosOk;
    // A missing parent gives ENOENT too, so callers that make an entry turn it into path not found
    // themselves.
    case ENOENT:
      return kDosFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kDosPathNotFound;
    case EMFILE:
    case ENFILE:
      return kDosTooManyOpenFiles;
    case EBADF:
      return kDosInvalidHandle;
    case EXDEV:
      return kDosNotSameDevice;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kDosDiskFull;
    // EIO does not tell reads from writes; ReadError in dos_file.cpp picks out the read fault
    // before asking here.
    case EIO:
      return kDosWriteFault;
    // OpenOrMakeForAppend tries its open again on exactly this code; renames and DosMakeDir answer
    // access denied for EEXIST instead.
    case EEXIST:
      return kDosFileExists;
    default:
      // EACCES, EPERM, EROFS, EBUSY, ENOTEMPTY, EISDIR ...: DOS only knows "access denied".
      return kDosAccessDenied;
  }
}

DosFailure::DosFailure(std::string call_name, std::string dos_path, int error, std::string why)
    : StepFailure(std::move(call_name), std::move(dos_path), error, std::move(why)) {}

DosFailure::DosFailure(std::string call_name, std::string dos_path, int error, std::string why,
                       std::string failed_host_call, std::string failed_host_path)
    : StepFailure(std::move(call_name), std::move(dos_path), error, std::move(why)) {
  // The base constructor is given no host details, so these inherited fields are filled in
  // afterwards.
  host_call = std::move(failed_host_call);
  host_path = std::move(failed_host_path);
}

LeaseBroken::LeaseBroken(std::string call_name, std::string dos_path,
                         std::string failed_host_call, std::string failed_host_path)
    : DosFailure(std::move(call_name), std::move(dos_path), kDosSharingViolation,
                 kRefusedOpenElsewhere, std::move(failed_host_call),
                 std::move(failed_host_path)) {}

}  // namespace boxmend::filesys
