// boxmend --summary JOURNAL [--run START] [--html FILE]: no maintenance, the summary of one
// run read back from a journal file, as text on standard output (LF lines) or as a page.
#pragma once

#include "driver/host_options.h"

namespace boxmend::driver {

// Shows or writes the summary; answers the exit code: 0 when shown or written, 1 when the
// journal cannot be read, holds no such run, or the page cannot be written, 4 when the text
// could not be written to standard output.
int SummarizeJournal(const HostOptions& host);

}  // namespace boxmend::driver
