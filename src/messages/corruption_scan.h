// The corruption scan: repairs message corruptions that make mail clients fail.
#pragma once

#include <string_view>

namespace boxmend::messages {

// Put in place of every empty address "<>" in a To: or From: line.
inline constexpr std::string_view PlaceholderAddress = "<unknown@unknown.invalid>";

// Scans and repairs one folder file; true when the repaired copy replaced the mailbox.
bool Scanpop(std::string_view folder_path);

}  // namespace boxmend::messages
