// The merge of a mailbox that is both busy and idle.
#pragma once

#include <string_view>

namespace boxmend::housekeeping {

// Appends the later of NAME.BSY and NAME.FLD (by date; on the same day the folder file) to
// the other after one LF, erases it and unlocks the result when it is the busy file.
// False when either file is missing (nothing changed), true otherwise, also when the erase
// or the unlock fails (each prints its console line). The appended file is on the disk
// before the other one is erased, so a crash can double mail but never lose it. Nothing is
// begun when the destination's drive has less room than the source needs (a console line).
// A source that changed while it was read (size, time or identity) is not erased: the
// append is undone and a console line says so. A failure to open, read or write either file
// throws filesys::DosFailure with both files exactly as they were (a failed append is cut
// back to the destination's old length first).
bool MergeDuplicate(std::string_view busy_path, std::string_view folder_path);

}  // namespace boxmend::housekeeping
