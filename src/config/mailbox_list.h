// The mailbox directory list, built from the POP3 lines of the mail authority file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace boxmend::config {

inline constexpr std::size_t MaxMailboxDirs = 1000;

// Unique upper-case directory paths ending in '\', in order of first appearance.
extern std::vector<std::string> MailboxDirs;

// Reads the mailbox definitions, writes BOXMEND.TMP and fills MailboxDirs; ends the run
// (base::RunEnd) on invalid names (kInvalidMailboxes), too many directories
// (kTooManyDirectories) and no directory (kNoMailboxDirectory).
void BuildMailboxList();

// True when the mailbox name is invalid, after printing why.
bool ValidateFolderName(std::string_view mailbox_path);

// Adds one directory (and with /S its subdirectories) to MailboxDirs.
void AddMailboxDir(std::string_view directory);

}  // namespace boxmend::config
