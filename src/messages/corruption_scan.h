// The corruption scan: repairs message corruptions that make mail clients fail.
#pragma once

#include <string_view>

namespace boxmend::messages {

// Put in place of every empty address "<>" in a To: or From: line.
inline constexpr std::string_view PlaceholderAddress = "<unknown@unknown.invalid>";

// Scans and repairs one folder file; true when the repaired copy replaced the mailbox (the
// caller then erases its index file). The mailbox is locked (NAME.BSY) while the repaired
// copy is written to NAME.BAK; the copy is on the disk before the busy file is erased. False
// in every other case, with the mailbox back as NAME.FLD as it was: missing file, floppy
// drive, too little free space, lock refused, nothing to repair, Escape pressed, a busy file
// that cannot be erased, or a DOS failure during the scan (reported as an internal error).
bool Scanpop(std::string_view folder_path);

}  // namespace boxmend::messages
