// A DOS service that failed where the caller did not expect it to. Thrown by the layer's
// file operations (open, read, write, seek, close); the guard of the step reports it.
#pragma once

#include <string>

#include "base/run_end.h"

namespace boxmend::filesys {

// DOS error codes the layer answers.
using DosError = base::DosError;
using enum base::DosError;

// The DOS error that stands for a host errno value.
int DosErrorOf(int host_errno);

struct DosFailure : base::StepFailure {
  // call: the service ("open", "read", ...); path: the DOS path; dos_error: as above.
  DosFailure(std::string call, std::string path, int dos_error, std::string refusal = {});
  // The same, with the host call that failed and the host path it was given.
  DosFailure(std::string call, std::string path, int dos_error, std::string refusal,
             std::string host_call, std::string host_path);
};

// The refusals the layer words.
inline constexpr const char* kRefusedLinkOut = "is a link out of its drive";
inline constexpr const char* kRefusedLinked = "has more than one hard link";
inline constexpr const char* kRefusedOpenElsewhere = "is open in another program";

// Another program opened a file while the run held its write lease to change it
// (file_lease.h): the change is to be given up. A sharing violation (32) that names the
// refusal above; the caller words it and undoes its change, and a caller that does not is
// reported like any other failure.
// Also thrown for an open that another program's lease (a file server's) makes wait.
struct LeaseBroken : DosFailure {
  LeaseBroken(std::string call, std::string path, std::string host_call = {},
              std::string host_path = {});
};

}  // namespace boxmend::filesys
