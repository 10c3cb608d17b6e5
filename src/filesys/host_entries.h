// Host directory entries seen the DOS way: one lstat and the user.DOSATTRIB attribute turned
// into a DirEntry. Used inside the layer only.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "filesys/dir_entry.h"
#include "filesys/host_paths.h"

namespace boxmend::filesys {

// The entry host_name in host_dir, never following a link: a link is a plain file carrying
// its target's size and date when the target is a regular file. nullopt when the entry is
// missing or is a FIFO, socket or device.
std::optional<DirEntry> ReadHostEntry(const std::string& host_dir, const std::string& host_name);

// The same for an entry whose host path (host_name in its directory) and lstat the caller
// already holds: no second lstat, and the user.DOSATTRIB attribute is read only when
// with_dos_attrib is set (a rename, which does not care about R, H, S and A, leaves them
// unread).
std::optional<DirEntry> HostEntryOf(const std::string& host_path, const std::string& host_name,
                                    const struct stat& info, bool with_dos_attrib = true);

// The DOS attribute bits that user.DOSATTRIB of the host path gives, read without following
// a link; nullopt when it has none (or none of the expected form). info is the entry's
// lstat, just taken: a value the layer's cache still knows for it is answered without
// reading it again.
std::optional<std::uint8_t> ReadDosAttrib(const std::string& host_path, const struct stat& info);
// The same for an open file, with its fstat.
std::optional<std::uint8_t> ReadDosAttribOf(int fd, const struct stat& info);

// True when host_path is a directory (following links, as a configured path does).
bool IsHostDirectory(const std::string& host_path);

}  // namespace boxmend::filesys
