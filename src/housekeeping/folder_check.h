// The folder file format check and termination repair.
#pragma once

#include <string_view>

namespace boxmend::housekeeping {

// Checks that the folder file starts with "From " and ends with LF; sets a malformed file
// aside as .BAD (or with /F cuts it back to its first message) and repairs the ending byte.
// A missing or empty file is left alone. With /F a file without any message separator is
// set aside as .BAD whole, never emptied. A DOS failure part way is reported as an internal
// error here: the unfinished work copy is removed and the mailbox is back in NAME.FLD with
// all its mail (base::RunEnd escapes only on the third internal error).
void Checkpop(std::string_view folder_path);

}  // namespace boxmend::housekeeping
