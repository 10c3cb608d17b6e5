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
  DosFailure(std::string call, std::string path, int dos_error, std::string refusal = {});
  std::string call;
  std::string path;
  int dos_error;
  // Set when a rule of the layer refused a file that the host would have let it use: why,
  // in words for the report ("is a link out of its drive"); empty otherwise.
  std::string refusal;
};

// The refusals the layer words.
inline constexpr const char* kRefusedLinkOut = "is a link out of its drive";
inline constexpr const char* kRefusedLinked = "has more than one hard link";

}  // namespace boxmend::filesys
