// The restore of a kept run (--restore): each kept file appended back to its mailbox under
// the lock a run takes, once, however often the restore is run and wherever it is stopped.
//
// How one mailbox is restored:
//   1. Its record in the run's restore log (filesys/kept_tree.h): "done" means there is
//      nothing to add. "pending" is a restore stopped part way: while its copy NAME.RST is
//      still there, nothing was added ("undone" is recorded and the copy erased); once the
//      copy is gone, it took the mailbox's place and the restore is done ("done").
//   2. Lock: NAME.FLD becomes NAME.BSY, held through a mailbox::LockedMailbox. A mailbox
//      that is busy, or busy and idle at once, is skipped with a line; a read-only one too. A
//      mailbox that is not there any more (an empty one that /E erased) is made anew from its
//      kept file.
//   3. Copy: the busy file's write lease is taken (filesys/file_lease.h): a busy file that
//      another program has open, or opens while it is read, is skipped with a line, since a
//      writer holding it would lose what it writes once the copy took its place. NAME.RST
//      gets the busy file's bytes, then the kept file's (with an LF between them where the
//      busy file does not end with one), is put on the disk, file and directory, and takes
//      the busy file's owner, mode and attributes (read through the busy file held open).
//   4. "pending" with the copy's identity goes to the log, on the disk.
//   5. NAME.RST takes NAME.BSY's place in one rename, the busy file unchanged since step 3
//      (where there is no lease, a writer that held it open from before would lose what it
//      wrote) and its lease checked right before and right after; the index NAME.IDX,
//      which no longer tells the messages, is erased; then "done" goes to the log.
//   6. Unlock: NAME.BSY is NAME.FLD again, or stays beside a NAME.FLD that mail made
//      meanwhile (a dual state, which the next run merges), with a line.
// Anything that fails before step 5 gives the restore of that mailbox up: "undone" goes to
// the log first when step 4 was done, then the copy is erased and the busy file goes back to
// NAME.FLD as it was. The next run purges restored mail again unless the age or the
// mailbox's setting that purged it is changed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace boxmend::housekeeping {

// Restores the kept run named run_name: every kept file of it, or those of the mailboxes
// named (DOS paths, any case; relative ones from the current directory). Prints a heading, a
// line a mailbox and a summary. True when every mailbox asked for now holds its kept mail
// (restored now or before); false when the run is not there (a line), a mailbox asked for
// has nothing kept in it, or one was skipped or could not be restored.
bool RestoreKeptRun(std::string_view run_name, const std::vector<std::string>& mailboxes);

}  // namespace boxmend::housekeeping
