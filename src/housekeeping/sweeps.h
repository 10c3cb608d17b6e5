// The index sweep, the state sweep and the stranded index check.
#pragma once

#include <string_view>

namespace boxmend::housekeeping {

// Erases *.WRK and *.IDX in every mailbox directory.
void IndexSweep();
// Erases left-over companions, merges dual-state mailboxes and unlocks stranded busy files.
void StateSweep();
// Erases the index files of one directory whose folder file is missing.
void StrandedIndexCheck(std::string_view directory);

}  // namespace boxmend::housekeeping
