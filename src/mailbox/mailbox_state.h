// Mailbox state changes: a mailbox's state is the extension of its file, changed by rename.
//
// Only this floor renames mailbox files: the state changes below, and a copy that takes a
// mailbox's place (ReplaceMailbox, MakeMailbox, and a locked mailbox's own, locked_mailbox.h).
// The floors above change a mailbox's name through these calls alone, and hold a mailbox
// they change through a LockedMailbox. (The compaction moves whole directories' entries to
// a rebuilt directory under the names they have, and unlocks a busy file it moved through
// UnlockMoved.)
#pragma once

#include <string>
#include <string_view>

#include "filesys/dos_file.h"

namespace boxmend::mailbox {

enum BoxOption : int {
  kBoxLock = 0,      // -> .BSY (a mailbox to hold goes through LockedMailbox::Lock)
  kBoxUnlock = 1,    // -> .FLD, erasing .LCK first
  kBoxActivate = 2,  // -> .FLD
  kBoxMakeBusy = 3,  // -> .BSY
  kBoxMarkBad = 4,   // -> .BAD
};

// The path with its last three characters replaced by extension ("JOHN.FLD" -> "JOHN.BSY").
std::string Companion(std::string_view path, std::string_view extension);

// Renames the mailbox file path to the option's extension, keeping its host spelling
// (KeptSpelling: "alice.fld" locked is "alice.bsy"). True when the file now carries
// the new extension and no longer the old one. Never overwrites an existing file. Writes
// only verbose lines; callers print their own lines on false. The rename refuses an existing
// destination by itself, so a file that appears after the check is not replaced either.
bool Box(int option, std::string_view path);

// Everything Box(kBoxUnlock, busy_path) checks and does but the rename (the lock marker
// erased, the destination looked for): for a busy file that stays locked for the step right
// after. True when the unlock would have been made; the file information (FileInfo) is then
// the busy file's.
bool UnlockWouldBeMade(std::string_view busy_path);

// The copy copy_path takes the place of the mailbox file held open as held, in one rename
// (filesys::ReplaceFile with held: refused when another program opened it meanwhile, which
// held.Lease() then tells). True when the copy has the mailbox's name.
bool ReplaceMailbox(std::string_view copy_path, const filesys::DosFile& held);

// The copy copy_path becomes the mailbox folder_path where there is none: a rename that never
// replaces, so mail that made NAME.FLD meanwhile stays. True when renamed.
bool MakeMailbox(std::string_view copy_path, std::string_view folder_path);

// A busy file that the compaction moved into its rebuilt directory is unlocked there:
// moved_path (NAME.BSY) takes unlocked_path's name, never replacing a file that has it, and
// the journal says so. True when renamed.
bool UnlockMoved(std::string_view moved_path, std::string_view unlocked_path);

}  // namespace boxmend::mailbox
