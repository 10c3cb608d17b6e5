// Host directory entries seen the DOS way: one lstat and the user.DOSATTRIB attribute turned
// into a DirEntry. Used inside the layer only.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "filesys/directory_search.h"

namespace boxmend::filesys {

// dir + "/" + name, without doubling the slash of the host root.
std::string JoinHost(const std::string& host_dir, std::string_view host_name);

// True when the two stamps of the host (a modification or change time) are the same to the
// nanosecond.
bool SameTime(const struct timespec& a, const struct timespec& b);

// The entry host_name in host_dir, never following a link: a link is a plain file carrying
// its target's size and date when the target is a regular file. nullopt when the entry is
// missing or is a FIFO, socket or device.
std::optional<DirEntry> ReadHostEntry(const std::string& host_dir, const std::string& host_name);

// The same for an entry whose lstat the caller already holds: no second lstat, and the
// user.DOSATTRIB attribute is read only when with_dos_attrib is set (a rename, which does not
// care about R, H, S and A, leaves them unread).
std::optional<DirEntry> HostEntryOf(const std::string& host_dir, const std::string& host_name,
                                    const struct stat& info, bool with_dos_attrib = true);

// The DOS attribute bits that user.DOSATTRIB of the host path gives, read without following
// a link; nullopt when it has none (or none of the expected form). info is the entry's
// lstat, just taken: a value read before for the same file and change time is answered
// without reading it again where it cannot have changed since.
std::optional<std::uint8_t> ReadDosAttrib(const std::string& host_path, const struct stat& info);
// The same for an open file, with its fstat.
std::optional<std::uint8_t> ReadDosAttribOf(int fd, const struct stat& info);

// The layer has just renamed the entry whose lstat (taken before the rename) is info. A
// rename keeps user.DOSATTRIB, so a value known for it then is still its value for the rest
// of the layer operation under way, although the rename moved its change time on.
void NoteRenamedByLayer(const struct stat& info);

// True when host_path is a directory (following links, as a configured path does).
bool IsHostDirectory(const std::string& host_path);

}  // namespace boxmend::filesys
