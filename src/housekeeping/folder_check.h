// The folder file format check and termination repair.
#pragma once

#include <optional>
#include <string_view>

#include "mailbox/locked_mailbox.h"

namespace boxmend::housekeeping {

// What the check leaves of a folder file.
struct Checked {
  // False for no such file, or an empty one: left alone, and no phase after it has work.
  bool mail = true;
  // With hand_on, the mailbox still locked for the step after (see Checkpop).
  std::optional<mailbox::LockedMailbox> locked;
};

// Checks that the folder file starts with "From " and ends with LF; sets a malformed file
// aside as .BAD (or with /F cuts it back to its first message) and repairs the ending byte.
// A missing or empty file is left alone. With /F a file without any message separator is
// set aside as .BAD whole, never emptied. A DOS failure part way is reported as an internal
// error here: the unfinished work copy is removed and the mailbox is back in NAME.FLD with
// all its mail (base::RunEnd escapes only on the third internal error).
// With hand_on, when the check would end by unlocking the mailbox, it hands the lock on
// instead (mailbox::LockedMailbox::PassOn), for the step that would lock it again right
// after: the mailbox stays NAME.BSY, with the busy file open as the check opened it when
// the check only read it. Otherwise it ends NAME.FLD, set aside, or busy as it was.
Checked Checkpop(std::string_view folder_path, bool hand_on = false);

}  // namespace boxmend::housekeeping
