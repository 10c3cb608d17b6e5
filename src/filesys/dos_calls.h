// The DOS services that change directory entries. Each answers 0 on success or a DOS error
// code (dos_failure.h); none throws. DOS rules are checked before the host call, so they
// hold even when the program runs as root.
#pragma once

#include <string_view>

namespace boxmend::filesys {

// 41h: deletes one plain file. Hidden, system and directory entries are not seen (2);
// a read-only file is refused (5). A symbolic link is removed as a link.
int DosDelete(std::string_view dos_path);

// How the host spells the name that a rename gives: as the program spells it, or, when the
// new name stands for the old entry (a mailbox locked or unlocked), kept as KeptSpelling
// keeps the old entry's host spelling.
enum class NewSpelling { kAsWritten, kLikeOld };

// 56h: renames a file or directory within one drive (17 across drives). Never replaces an
// existing entry (5): the host rename is atomic and refuses an existing destination.
int DosRename(std::string_view from_dos_path, std::string_view to_dos_path,
              NewSpelling spelling = NewSpelling::kAsWritten);

// 39h: makes one directory; fails when the name exists or its parent is missing.
int DosMakeDir(std::string_view dos_path);

// 3Ah: removes a directory; fails unless it is empty, and for the working directory or one
// that holds it (5).
int DosRemoveDir(std::string_view dos_path);

}  // namespace boxmend::filesys
