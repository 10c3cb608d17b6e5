// The merge of a mailbox that is both busy and idle.
#pragma once

#include <string_view>

namespace boxmend::housekeeping {

// Appends the later of NAME.BSY and NAME.FLD to the other, erases it and unlocks the
// result. False when either file is missing (nothing changed), true otherwise.
bool MergeDuplicate(std::string_view busy_path, std::string_view folder_path);

}  // namespace boxmend::housekeeping
