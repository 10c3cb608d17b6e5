// What tells whether a file changed between two reads of its status: its identity, size and last
// change, to the nanosecond. A writer that held the file open from before and appended through its
// descriptor shows as a new size and time.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

struct stat;

namespace boxmend::filesys {

struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size_bytes = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the existing file dos_path names (a link on its own drive is looked through);
// nullopt when there is none.
std::optional<FileStamp> StampOf(std::string_view dos_path);

// The stamp a stat of the file gave (within the layer: an opened file's, DosFile).
FileStamp StampOfStatus(const struct stat& info);

}  // namespace boxmend::filesys
