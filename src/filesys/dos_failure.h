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

}  // namespace boxmend::filesys
