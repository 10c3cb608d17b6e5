// The corruption scan: repairs message corruptions that make mail clients fail.
#pragma once

#include <string_view>

namespace boxmend::messages {

// Scans and repairs one folder file by the rewrite protocol of mailbox_rewrite.h, which says
// every outcome; true when the repaired copy replaced the mailbox (its index erased). False
// in every other case, with the mailbox kept whole: missing file, read-only, floppy drive,
// too little free space, lock refused, nothing to repair, Escape pressed, or the rewrite
// abandoned. The scan locks the mailbox itself: the folder file check before it gives it
// back, so that the journal tells the check's changes from the scan's.

bool Scanpop(std::string_view folder_path);

}  // namespace boxmend::messages
