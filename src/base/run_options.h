// The run options: what the command line and the control file decided for this run.
// Written by the command-line parser and the control file reader, read-only afterwards.
#pragma once

#include <cstdint>

namespace boxmend::base {

struct RunOptions {
  // Days. Positive: roll off messages older than this. 0: no roll-off.
  // -1: follow the server's control file. -2: only /R was given.
  std::int16_t Age = -1;
  std::int16_t RetrievedAge = -1;
  bool Compact = false;         // /C
  bool Debug = false;           // /D (also sets Verbose)
  bool Verbose = false;         // /V
  bool RemoveEmpty = false;     // /E
  bool FixCorruption = false;   // /F
  bool RemoveIndex = true;      // cleared by /I
  bool NetworkMode = false;     // /N
  bool Subdirectories = false;  // /S
};

// The one record of the run.
extern RunOptions Options;

}  // namespace boxmend::base
