// The folder file format check and termination repair.
#pragma once

#include <optional>
#include <string_view>

#include "filesys/dos_file.h"

#include "messages/mailbox_rewrite.h"

namespace boxmend::housekeeping {

// Checks that the folder file starts with "From " and ends with LF; sets a malformed file
// aside as .BAD (or with /F cuts it back to its first message) and repairs the ending byte.
// A missing or empty file is left alone. With /F a file without any message separator is
// set aside as .BAD whole, never emptied. A DOS failure part way is reported as an internal
// error here: the unfinished work copy is removed and the mailbox is back in NAME.FLD with
// all its mail (base::RunEnd escapes only on the third internal error).
// With hand_on, when the check would end by unlocking the mailbox, it is left NAME.BSY
// instead, for the step that locks it again right after (mailbox::kBoxHandOn), and hand_on
// gets the last look at it; with opened as well, a busy file that the check only read stays
// open there, as the check opened it, for that step to read (hand_on->busy points to it).
enum class CheckEnd {
  kNoMail,    // no such file, or an empty one: left alone
  kDone,      // checked, or its lock refused: NAME.FLD, set aside, or busy as it was
  kHandedOn,  // checked and left NAME.BSY for the step after
};
CheckEnd Checkpop(std::string_view folder_path, messages::HandedOnLock* hand_on = nullptr,
                  std::optional<filesys::DosFile>* opened = nullptr);

}  // namespace boxmend::housekeeping
