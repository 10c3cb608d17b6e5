// The kept runs as a whole: the listing of --kept and the expiry at the start of a run.
#pragma once

namespace boxmend::housekeeping {

// Lists the kept runs, oldest first, each with its kept mailboxes and, per mailbox, its
// messages and bytes, and whether it was restored; the last line counts the runs. False, with
// a line that says why, when the keep directory or a run's tree cannot be read.
bool ListKeptRuns();

// Erases the kept runs older than BOXMEND_KEEP_DAYS days by the start their names give (a
// time in the name, which nobody can touch as an mtime can be), each with a journal record
// ("kept_run_expired"); /V names each. Nothing with 0 days, and nothing without keeping. A
// run that cannot be erased whole is named in a warning and tried again by the next run.
void ExpireKeptRuns();

}  // namespace boxmend::housekeeping
