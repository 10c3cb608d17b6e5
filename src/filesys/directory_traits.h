// What makes a directory usable by the mail server beyond its entries: owner, group,
// permission bits and DOS attributes. A directory rebuilt under its old name must keep them.
#pragma once

#include <cstddef>
#include <string_view>

namespace boxmend::filesys {

// Gives the directory to_dos_dir the owner, group, permission bits (set-group-id and sticky
// included) and user.DOSATTRIB value of the directory from_dos_dir; a source without
// user.DOSATTRIB leaves the destination's as it is. Neither path is followed through a
// symbolic link in its last component. True when every trait was applied; false when either
// path is not a directory or a trait was refused (for instance a change of owner without the
// right to it), in which case the traits that could be applied are.
bool CopyDirectoryTraits(std::string_view from_dos_dir, std::string_view to_dos_dir);

// True when the directory's entries can be listed and reached (a name of 12 characters in it
// still fits the host's path limit). A listing of a directory that cannot be read comes back
// empty, which a tree move must not take for an empty directory.
bool CanListDirectory(std::string_view dos_dir);

// True when every directory of the tree of dos_dir (links are not followed) can be listed
// and every entry reached, with host paths longer by extra_bytes (the tree parked under a
// longer name). A walk of the whole tree, one listing per directory.
bool TreeWithinHostLimits(std::string_view dos_dir, std::size_t extra_bytes);

// True when the last component of dos_path is a symbolic link, whatever it points to (the
// layer's searches call a link a file, but resolving a path follows it). False when it is
// anything else or nothing.
bool IsSymbolicLink(std::string_view dos_path);

}  // namespace boxmend::filesys
