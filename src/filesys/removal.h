// Removal and directory services. None of them ends the program or lets a DOS error escape:
// each judges its outcome by reading the file system afterwards.
#pragma once

#include <string_view>

#include "filesys/dos_calls.h"

namespace boxmend::filesys {

// Erases every plain file the path matches (wildcards allowed). True when nothing that the
// path matches is left; false when something is left, or the path names MAVOLANG.IDX.
// A pattern never takes MAVOLANG.IDX with it either: the file is skipped and counts as left.
// A path whose first match is a directory is removed as a tree.
bool EraseFile(std::string_view path);

// Erases the file original_path and puts the file copy_path in its place, in one rename:
// there is no moment at which neither holds the name. Prints what EraseFile prints for the
// original. True when the copy now has the original's name; false with both left as they
// were when the original is not a plain file EraseFile could erase (missing, hidden, system,
// read-only, a directory) or the rename is refused.
bool ReplaceFile(std::string_view copy_path, std::string_view original_path);
// The same for an original the run holds open (held), under a write lease when it took one:
// the replace is DosReplaceHeld's, and false (with both left as they were) when another
// program opened the original meanwhile, which held.Lease() then tells.
bool ReplaceFile(std::string_view copy_path, std::string_view original_path,
                 const DosFile& held);

// Erases the mailbox path when it is empty, under its lease (file_lease.h), so that a
// delivery under way is never erased with it: one that has the file open (it made it and has
// not yet written) keeps it. A delivery that had found the name just before it went and
// wrote into the erased file is kept: its bytes go into a file of that name, made anew (or
// appended to the one a later delivery made).
enum class EmptyErase {
  kErased,   // no file of that name is left (also when there was none)
  kInUse,    // left: no longer empty, open in another program, or another file by now
  kRefused,  // left: DOS would not erase it (EraseFile's lines said why)
};
EmptyErase EraseEmptyFile(std::string_view path);

// Removes a directory and everything in it. True when the directory no longer exists;
// false when it still exists or did not exist. A file path is erased as a file.
bool DelTree(std::string_view path);

// Removes an empty directory; throws DosFailure when that is refused.
void RemoveDir(std::string_view path);

// Renames a file or directory within one drive. Never replaces anything: a destination that
// exists (other than the source itself spelled in other letter case), or appears meanwhile,
// makes it answer false with both left as they were; nothing is printed. True when renamed.
// spelling as for DosRename.
bool RenameFile(std::string_view source, std::string_view destination,
                NewSpelling spelling = NewSpelling::kAsWritten);


// Creates a directory and all missing parents. True when the last directory it tried to
// create exists afterwards, or the path is a drive root; refused in network mode. A path
// that stands for an entry the host spelled host_name (a directory rebuilt) gets its last
// component spelled as KeptSpelling(host_name, that component) says.
bool MakePath(std::string_view path, std::string_view host_name = {});

}  // namespace boxmend::filesys
