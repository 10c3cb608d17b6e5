// What a rewritten mailbox must keep of the file it replaces, so that the mail server's user
// can go on delivering into it: owner, group, permission bits and extended attributes.
#pragma once

#include <string_view>

namespace boxmend::filesys {

// Gives the file copy_dos_path (a complete copy that is about to replace original_dos_path
// by name) the original's owner and group (where the run may set them), permission bits, and
// extended attributes in the user. namespace and security.NTACL; the copy's user.DOSATTRIB
// gets the archive bit set, in the encoding the original's value had. A copy of an original
// without user.DOSATTRIB gets none. True when every trait was applied; false otherwise, and
// the caller abandons the rewrite.
bool CopyReplacedFileTraits(std::string_view original_dos_path, std::string_view copy_dos_path);

}  // namespace boxmend::filesys
