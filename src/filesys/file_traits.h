// What a file or directory must keep when a new one takes its place, so that the mail server's
// user can go on using it: owner, group, permission bits, POSIX ACLs and extended attributes.
#pragma once

#include <string_view>

#include "filesys/dos_file.h"

namespace boxmend::filesys {

// Gives the file copy_dos_path (a complete copy that is about to replace original_dos_path
// by name) the original's owner and group (where the run may set them), permission bits, POSIX
// ACL (system.posix_acl_access) and extended attributes in the user. namespace (but the run's
// own, user.boxmend.*, which belong to the file they were set on) and security.NTACL; the
// copy's user.DOSATTRIB gets the archive bit set, in the encoding the original's value had. A
// copy of an original without user.DOSATTRIB gets none. True when every trait was applied; false otherwise, and
// the caller abandons the rewrite. An original that is read-only, hidden or system is never
// replaced (DOS does not erase it): false, and the copy is left as it is, to be erased.
bool CopyReplacedFileTraits(std::string_view original_dos_path, std::string_view copy_dos_path);
// The same for an original the run holds open (under a lease, which a second open of it
// would break): its traits are read through that descriptor.
bool CopyReplacedFileTraits(const DosFile& original, std::string_view copy_dos_path);

// Gives the directory to_dos_dir the owner, group, permission bits (set-group-id and sticky
// included), the POSIX ACLs (access and default) and the extended attributes in the user.
// namespace and security.NTACL of the directory from_dos_dir, as they are; attributes the source lacks are left on the
// destination as they are. Neither path is followed through a symbolic link in its last
// component. True when every trait was applied; false when either path is not a directory or
// a trait was refused (for instance a change of owner without the right to it), in which
// case the traits that could be applied are.
bool CopyDirectoryTraits(std::string_view from_dos_dir, std::string_view to_dos_dir);

}  // namespace boxmend::filesys
