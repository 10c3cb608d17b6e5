// Mailbox state changes: a mailbox's state is the extension of its file, changed by rename.
#pragma once

#include <string>
#include <string_view>

namespace boxmend::mailbox {

enum BoxOption : int {
  kBoxLock = 0,      // -> .BSY
  kBoxUnlock = 1,    // -> .FLD, erasing .LCK first
  kBoxActivate = 2,  // -> .FLD
  kBoxMakeBusy = 3,  // -> .BSY
  kBoxMarkBad = 4,   // -> .BAD
  // Everything kBoxUnlock looks at and does but the rename: for a busy file that the step
  // after is to lock again at once. True when the unlock would have been made; the file then
  // stays .BSY, and the step after takes it over as locked; the file information (FileInfo)
  // is then the busy file's.
  kBoxHandOn = 5,
};

// The path with its last three characters replaced by extension ("JOHN.FLD" -> "JOHN.BSY").
std::string Companion(std::string_view path, std::string_view extension);

// Renames the mailbox file path to the option's extension, keeping its host spelling
// (KeptSpelling: "alice.fld" locked is "alice.bsy"). True when the file now carries
// the new extension and no longer the old one. Never overwrites an existing file. Writes
// only verbose lines; callers print their own lines on false. The rename refuses an existing
// destination by itself, so a file that appears after the check is not replaced either.
bool Box(int option, std::string_view path);

}  // namespace boxmend::mailbox
