// The folder file format check and termination repair.
#pragma once

#include <string_view>

namespace boxmend::housekeeping {

// Checks that the folder file starts with "From " and ends with LF; sets a malformed file
// aside as .BAD (or with /F cuts it back to its first message) and repairs the ending byte.
void Checkpop(std::string_view folder_path);

}  // namespace boxmend::housekeeping
