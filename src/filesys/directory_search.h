// DOS directory search (find first / find next) over a host directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "filesys/dir_entry.h"

namespace boxmend::filesys {

// Every entry of the directory named by the pattern's path whose name matches its last
// component (wildcards allowed), in ascending order of the upper-cased names. Normal,
// read-only and archive entries are always listed; hidden, system and directory entries only
// when their bit is in mask. "." and "..", names that cannot be DOS names, FIFOs, sockets and
// devices are never listed. A symbolic link is a plain file (never a directory). The answer
// is a snapshot: changes made while the caller walks it do not disturb it. An empty answer
// for a missing directory. It holds the whole listing: a walk over a directory that may hold
// any number of entries takes ForEachEntry.
std::vector<DirEntry> DirectorySearch(std::string_view dos_pattern, std::uint8_t mask);

// The same entries handed to visit one by one, in the same order, until visit answers false,
// in bounded memory: a part of the listing at a time (at most about kChunkNames entries,
// directory_cache.h), each part's entries looked at before the first of them is visited. So
// visit may change the directory: within a part the walk goes by what its look found, and a
// name added ahead of the part walked may still be visited.
void ForEachEntry(std::string_view dos_pattern, std::uint8_t mask,
                  const std::function<bool(const DirEntry&)>& visit);

// The first entry that DirectorySearch would answer, without reading the others: a walk
// that starts its search afresh after every entry it moves stays cheap in a huge directory.
std::optional<DirEntry> FirstMatch(std::string_view dos_pattern, std::uint8_t mask);

// The entry named by a DOS path without wildcards, whatever its attributes; nullopt when
// there is none (or it is a FIFO, socket or device).
std::optional<DirEntry> EntryOf(std::string_view dos_path);

// While it lives, the layer holds as many names of a directory at a time as lets each of
// threads threads that work in directories of their own, and the thread that prints the
// report, hold a window at once within the memory of one thread's windows
// (DirectoryCache::SetWindowNames); kWindowNames again after it.
class SharedDirectoryWindows {
 public:
  explicit SharedDirectoryWindows(std::size_t threads);
  ~SharedDirectoryWindows();
  SharedDirectoryWindows(const SharedDirectoryWindows&) = delete;
  SharedDirectoryWindows& operator=(const SharedDirectoryWindows&) = delete;
};

}  // namespace boxmend::filesys
