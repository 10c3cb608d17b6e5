// The DOS services that change directory entries. Each answers 0 on success or a DOS error
// code (dos_failure.h); none throws. DOS rules are checked before the host call, so they
// hold even when the program runs as root.
#pragma once

#include <string_view>

#include "filesys/dos_file.h"

namespace boxmend::filesys {

// 41h: deletes one plain file. Hidden, system and directory entries are not seen (2);
// a read-only file is refused (5). A symbolic link is removed as a link.
int DosDelete(std::string_view dos_path);

// What 41h would answer for dos_path, without deleting anything: kDosOk when it would
// delete it, otherwise its error (as DosDelete).
int DosDeleteRefusal(std::string_view dos_path);

// How the host spells the name that a rename gives: as the program spells it, or, when the
// new name stands for the old entry (a mailbox locked or unlocked), kept as KeptSpelling
// keeps the old entry's host spelling.
enum class NewSpelling { kAsWritten, kLikeOld };

// 56h: renames a file or directory within one drive (17 across drives). Never replaces an
// existing entry (5): the host rename is atomic and refuses an existing destination.
int DosRename(std::string_view from_dos_path, std::string_view to_dos_path,
              NewSpelling spelling = NewSpelling::kAsWritten);

// Erases the file to_dos_path and gives its name to the file from_dos_path, in one host
// rename, so that at every moment one of the two holds the name. Not a DOS service: the
// rename of a rewritten copy over the original it replaces. The original must be a file
// that 41h would delete (2 for a hidden, system or missing one or a directory, 5 for a
// read-only one), the copy an existing file of the same directory (2 otherwise), the two
// different entries (5 otherwise).
int DosReplace(std::string_view from_dos_path, std::string_view to_dos_path);

// DosReplace for an original that the run holds open under a write lease (held, dos_file.h),
// so that a program that opens it meanwhile is not left writing to a file that no name leads
// to any more. The lease must be sole right before the rename (32 otherwise, and nothing
// changes); the rename exchanges the two files, so that the original still has a name, the
// copy's, while the lease is checked once more; an open of the original that began in
// between exchanges them back (32), and only otherwise does the original go. What remains is
// a program whose open had found the original's name before the exchange and reaches the
// file only after that second check: a few microseconds of its own open, which no check from
// here can see. A file system without the exchange gets DosReplace after the first check. An
// original held without a lease is replaced as DosReplace replaces it.
int DosReplaceHeld(std::string_view from_dos_path, std::string_view to_dos_path,
                   const DosFile& held);

// Gives each of two existing entries of one drive the other's name, in one host rename
// (RENAME_EXCHANGE): at no moment does either name lead nowhere. Not a DOS service: a parked
// directory that takes its name back from the one rebuilt in its place. 2 when either is
// missing, 17 across drives, 5 where the file system has no such rename.
int DosExchange(std::string_view first_dos_path, std::string_view second_dos_path);

// 39h: makes one directory; fails when the name exists or its parent is missing.
int DosMakeDir(std::string_view dos_path);

// 3Ah: removes a directory; fails unless it is empty, and for the working directory or one
// that holds it (5).
int DosRemoveDir(std::string_view dos_path);

}  // namespace boxmend::filesys
