// The index sweep, the state sweep and the stranded index check: mailbox directories put in
// order by file names alone, before anything reads inside a mailbox. Everything they report
// goes to the console; no failure stops them (an unexpected one is an internal error, and
// the sweep goes on with the next mailbox or directory).
#pragma once

#include <string_view>

namespace boxmend::housekeeping {

// With RemoveIndex: erases *.WRK and *.IDX in every mailbox directory. A NAME.WRK without
// NAME.FLD or NAME.BSY beside it is the only copy of its mailbox: it becomes NAME.FLD.
void IndexSweep();

// Outside network mode: erases left-over *.BAK and *.WRK (a lone one becomes NAME.FLD, as
// above), merges dual-state mailboxes and unlocks stranded busy files.
void StateSweep();

// Without RemoveIndex: erases the index files of one directory whose folder file is missing.
void StrandedIndexCheck(std::string_view directory);

}  // namespace boxmend::housekeeping
