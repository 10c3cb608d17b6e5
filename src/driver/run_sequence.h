// The run from start to end. Top floor: it includes the phases; no phase includes it.
#pragma once

#include <string_view>

#include "base/run_end.h"
#include "driver/host_options.h"

namespace boxmend::driver {

// Runs BoxMend once with the DOS command tail and the options of the Linux form taken out of
// it, and answers the exit code.
int RunBoxMend(std::string_view command_tail, const HostOptions& host = {});

// The exit code of a run that ended for reason: 0 when it did what it could (also when there
// was nothing to do), 1 for an error of the command line, the set-up or the run itself, 2 for
// a missing mail authority file or an unusable working drive, 3 for a mailbox list that
// cannot be used; 4 instead of 0 when the report could not be written in full (a failed run
// keeps its own code).
int ExitCodeOf(base::RunEnd::Reason reason, bool report_written = true);

// Program-wide counts of the run.
extern long FolderFileCount;

}  // namespace boxmend::driver
