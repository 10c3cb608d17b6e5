/*
 * Turns a DOS pattern into entries by splitting it into a host directory and a last component. A
 * last component without wildcards is looked up directly, while one with wildcards walks the
 * matching host names and reads an entry for each. DirectorySearch collects what ForEachEntry
 * visits, whereas FirstMatch runs its own walk so that it can stop at the first entry the mask
 * lets through. EntryOf applies no mask.
 */
#include "filesys/directory_search.h"

#include "filesys/dos_attributes.h"
#include "filesys/dos_names.h"
#include "filesys/directory_cache.h"
#include "filesys/dos_paths.h"
#include "filesys/host_entries.h"

namespace boxmend::filesys {
namespace {

// Normal, read-only and archive entries are always found; the others only on request.
bool PassesMask(std::uint8_t attributes, std::uint8_t mask) {
  constexpr std::uint8_t kOnRequest = kAttrHidden | kAttrSystem | kAttrDirectory;
  // What is left are on-request bits the mask lacks, and one is enough to reject: a hidden
  // directory fails when mask holds only kAttrDirectory.
  return (attributes & kOnRequest & ~mask) == 0;
}

}  // namespace

void ForEachEntry(std::string_view dos_pattern, std::uint8_t mask,
                  const std::function<bool(const DirEntry&)>& visit) {
  std::optional<SplitPath> split = SplitDosPath(dos_pattern);
  if (!split || split->last.empty()) return;
  if (!HasWildcard(split->last)) {
    std::optional<HostMatch> match = LookUpHostName(split->host_dir, split->last);
    if (!match) return;
    std::optional<DirEntry> entry = HostEntryOf(match->path, match->name, match->info);
    // The answer of visit is dropped here, as no second entry can follow.
    if (entry && PassesMask(entry->attributes, mask)) visit(*entry);
    return;
  }
  std::vector<DirEntry> entries;
  VisitMatchingHostNameParts(split->host_dir, split->last, [&](const std::vector<std::string>& names) {
    entries.clear();
    for (const std::string& host_name : names) {
      std::optional<DirEntry> entry = ReadHostEntry(split->host_dir, host_name);
      if (entry && PassesMask(entry->attributes, mask)) entries.push_back(std::move(*entry));
    }
    for (const DirEntry& entry : entries) {
      if (!visit(entry)) return false;
    }
    return true;
  });
}

std::vector<DirEntry> DirectorySearch(std::string_view dos_pattern, std::uint8_t mask) {
  std::vector<DirEntry> entries;
  ForEachEntry(dos_pattern, mask, [&](const DirEntry& entry) {
    // Copied, because the entry belongs to a buffer that ForEachEntry clears for its next part.
    entries.push_back(entry);
    return true;
  });
  return entries;
}

std::optional<DirEntry> FirstMatch(std::string_view dos_pattern, std::uint8_t mask) {
  std::optional<SplitPath> split = SplitDosPath(dos_pattern);
  if (!split || split->last.empty()) return std::nullopt;
  if (!HasWildcard(split->last)) {
    std::optional<HostMatch> match = LookUpHostName(split->host_dir, split->last);
    if (!match) return std::nullopt;
    std::optional<DirEntry> entry = HostEntryOf(match->path, match->name, match->info);
    if (entry && PassesMask(entry->attributes, mask)) return entry;
    return std::nullopt;
  }
  std::optional<DirEntry> first;
  VisitMatchingHostNames(split->host_dir, split->last, [&](const std::string& host_name) {
    std::optional<DirEntry> entry = ReadHostEntry(split->host_dir, host_name);
    // True goes on to the next name, so an unreadable or masked-out entry does not end the search.
    if (!entry || !PassesMask(entry->attributes, mask)) return true;
    first = std::move(entry);
    return false;
  });
  return first;
}

std::optional<DirEntry> EntryOf(std::string_view dos_path) {
  std::optional<SplitPath> split = SplitDosPath(dos_path);
  if (!split || split->last.empty() || HasWildcard(split->last)) return std::nullopt;
  std::optional<HostMatch> match = LookUpHostName(split->host_dir, split->last);
  if (!match) return std::nullopt;
  return HostEntryOf(match->path, match->name, match->info);
}

SharedDirectoryWindows::SharedDirectoryWindows(std::size_t threads) {
  // The extra one is the report's thread: with 3 threads each window holds at most 16384 / 4 =
  // 4096 names.
  LayerCache().SetWindowNames(kWindowNames / (threads + 1));
}

// This sets the default, not the size found at construction, so the lifetimes of two such objects
// must not overlap.
SharedDirectoryWindows::~SharedDirectoryWindows() { LayerCache().SetWindowNames(kWindowNames); }

}  // namespace boxmend::filesys
