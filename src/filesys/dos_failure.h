// A DOS service that failed where the caller did not expect it to. Thrown by the layer's
// file operations (open, read, write, seek, close); the internal-error handler reports it.
#pragma once

#include <stdexcept>
#include <string>

namespace boxmend::filesys {

// DOS error codes the layer answers.
enum DosError : int {
  kDosOk = 0,
  kDosFileNotFound = 2,
  kDosPathNotFound = 3,
  kDosTooManyOpenFiles = 4,
  kDosAccessDenied = 5,
  kDosInvalidHandle = 6,
  kDosInvalidDrive = 15,
  kDosNotSameDevice = 17,
  kDosWriteFault = 29,
  kDosReadFault = 30,
  kDosDiskFull = 39,
  kDosFileExists = 80,
  kDosCannotMake = 82,
};

// The DOS error that stands for a host errno value.
int DosErrorOf(int host_errno);

struct DosFailure : std::runtime_error {
  // call: the service ("open", "read", ...); path: the DOS path; dos_error: as above.
  DosFailure(std::string call, std::string path, int dos_error);
  std::string call;
  std::string path;
  int dos_error;
};

}  // namespace boxmend::filesys
