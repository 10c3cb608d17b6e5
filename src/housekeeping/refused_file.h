// A mailbox file that a rule of the DOS layer refused to change or read (a link out of its
// drive, a file with several hard links) stays as it is; one console line names it and says
// why, before the failure is reported as any failed open is.
#pragma once

#include <string_view>

#include "base/run_end.h"

namespace boxmend::housekeeping {

// Prints "  + Error: " + name + " " + the refusal + "; left as it is." when the failure is
// such a refusal; nothing otherwise.
void ReportRefusedFile(std::string_view name, const base::StepFailure& failure);

}  // namespace boxmend::housekeeping
