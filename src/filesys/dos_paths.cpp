#include "filesys/dos_paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <unordered_map>

#include "filesys/dos_names.h"
#include "filesys/drives.h"
#include "filesys/host_entries.h"
#include "filesys/layer_operation.h"

namespace boxmend::filesys {
namespace {

// What one readdir of a host directory found, keyed by the upper-cased name so that a
// case-blind lookup is one tree search and a listing comes out in order. The identity and
// modification time of the directory tell when someone else has changed it.
struct DirectoryIndex {
  dev_t device = 0;
  ino_t inode = 0;
  struct timespec modified = {};
  std::map<std::string, std::vector<std::string>> names;  // upper-cased -> host spellings
  std::uint64_t checked_in = 0;  // the layer operation that last saw it up to date
};

// Mailbox directories are walked one after the other (a compaction works on three at a
// time); a handful of indexes is plenty, and dropping them all now and then keeps memory
// bounded on a store with a thousand directories or with a few huge ones. An index costs
// about 150 bytes a name.
constexpr std::size_t kMostIndexes = 16;
constexpr std::size_t kMostIndexedNames = 100000;

std::unordered_map<std::string, DirectoryIndex> indexes;

// Directory paths resolved before: where a walk started, a NUL and the upper-cased DOS
// directories walked from there, to the host directory they led to. Mailbox paths are asked
// about over and over, and each walk costs a lookup per component.
constexpr std::size_t kMostDirectoryPaths = 65536;
std::unordered_map<std::string, std::string> directory_paths;

// The lstat of each entry looked at during the layer operation under way, by host path:
// an erase or a state change looks at the same names before and after its call.
constexpr std::size_t kMostEntriesSeen = 1024;
struct EntriesSeen {
  std::uint64_t operation = 0;
  std::unordered_map<std::string, struct stat> by_path;
};
EntriesSeen entries_seen;

// The entries seen by the operation under way; emptied when another one has begun.
EntriesSeen& SeenNow() {
  const std::uint64_t operation = CurrentLayerOperation();
  if (entries_seen.operation != operation) {
    entries_seen.by_path.clear();
    entries_seen.operation = operation;
  }
  return entries_seen;
}

// lstat of host_path, answered from what the operation under way has seen of it.
bool LstatOnce(const std::string& host_path, struct stat& info) {
  EntriesSeen& seen = SeenNow();
  if (seen.operation != 0) {
    auto known = seen.by_path.find(host_path);
    if (known != seen.by_path.end()) {
      info = known->second;
      return true;
    }
  }
  if (::lstat(host_path.c_str(), &info) != 0) return false;
  if (seen.operation != 0) {
    if (seen.by_path.size() >= kMostEntriesSeen) seen.by_path.clear();
    seen.by_path.emplace(host_path, info);
  }
  return true;
}

// The layer changed this entry: what was seen of it is gone.
void ForgetSeen(const std::string& host_dir, const std::string& host_name) {
  entries_seen.by_path.erase(JoinHost(host_dir, host_name));
}

void Insert(DirectoryIndex& index, const std::string& host_name) {
  std::vector<std::string>& spellings = index.names[UpperAscii(host_name)];
  auto at = std::lower_bound(spellings.begin(), spellings.end(), host_name);
  if (at == spellings.end() || *at != host_name) spellings.insert(at, host_name);
}

void Remove(DirectoryIndex& index, const std::string& host_name) {
  auto spellings = index.names.find(UpperAscii(host_name));
  if (spellings == index.names.end()) return;
  std::erase(spellings->second, host_name);
  if (spellings->second.empty()) index.names.erase(spellings);
}

// False when the directory cannot be read to its end: a listing cut short by a failing read
// is no listing, or the names behind the failure would count as missing until the directory
// next changes.
bool ReadDirectory(const std::string& host_dir, DirectoryIndex& index) {
  DIR* dir = ::opendir(host_dir.c_str());
  if (dir == nullptr) return false;
  bool whole = true;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      whole = errno == 0;
      break;
    }
    if (IsDosName(entry->d_name)) Insert(index, entry->d_name);
  }
  ::closedir(dir);
  return whole;
}

// The up-to-date index of host_dir; nullptr when it cannot be read. An index that the layer
// operation under way has already seen up to date is taken as it is.
DirectoryIndex* IndexOf(const std::string& host_dir) {
  const std::uint64_t operation = CurrentLayerOperation();
  auto seen = indexes.find(host_dir);
  if (operation != 0 && seen != indexes.end() && seen->second.checked_in == operation) {
    return &seen->second;
  }
  struct stat info;
  if (::stat(host_dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    // Gone behind our back: a remembered path may lead here.
    indexes.erase(host_dir);
    directory_paths.clear();
    return nullptr;
  }
  auto found = indexes.find(host_dir);
  if (found != indexes.end()) {
    DirectoryIndex& index = found->second;
    if (index.device == info.st_dev && index.inode == info.st_ino &&
        SameTime(index.modified, info.st_mtim)) {
      index.checked_in = operation;
      return &index;
    }
    indexes.erase(found);
  }
  std::size_t indexed_names = 0;
  for (const auto& [dir, known] : indexes) indexed_names += known.names.size();
  if (indexes.size() >= kMostIndexes || indexed_names >= kMostIndexedNames) indexes.clear();
  DirectoryIndex index;
  index.device = info.st_dev;
  index.inode = info.st_ino;
  index.modified = info.st_mtim;
  index.checked_in = operation;
  if (!ReadDirectory(host_dir, index)) return nullptr;
  return &indexes.emplace(host_dir, std::move(index)).first->second;
}

// After the layer's own change the directory's new time belongs to the index again.
void Restamp(const std::string& host_dir, DirectoryIndex& index) {
  struct stat info;
  if (::stat(host_dir.c_str(), &info) == 0) {
    index.modified = info.st_mtim;
    index.checked_in = CurrentLayerOperation();
  } else {
    indexes.erase(host_dir);
  }
}

// True when the index holds exactly this spelling.
bool HoldsSpelling(const DirectoryIndex& index, std::string_view name) {
  auto found = index.names.find(UpperAscii(name));
  return found != index.names.end() &&
         std::binary_search(found->second.begin(), found->second.end(), name);
}

}  // namespace

std::optional<HostMatch> LookUpHostName(const std::string& host_dir, std::string_view name) {
  if (!IsDosName(name)) return std::nullopt;
  HostMatch match;
  match.name = std::string(name);
  // An entry of exactly the spelling asked for is the answer whatever else the directory
  // holds, so one lstat settles it and the directory is not looked at. That is the first try
  // when the index (up to date or not) expects the entry, or when there is no index yet (a
  // directory only ever asked about that way is then never read in full). Otherwise the
  // index is checked first, and a name that is not there costs the directory's stat alone.
  auto known = indexes.find(host_dir);
  bool tried_exact = known == indexes.end() || HoldsSpelling(known->second, name);
  if (tried_exact && LstatOnce(JoinHost(host_dir, name), match.info)) return match;
  DirectoryIndex* index = IndexOf(host_dir);
  if (index == nullptr) return std::nullopt;
  // The index may have been read again just now and hold the exact spelling after all.
  if (!tried_exact && HoldsSpelling(*index, name) &&
      LstatOnce(JoinHost(host_dir, name), match.info)) {
    return match;
  }
  auto found = index->names.find(UpperAscii(name));
  if (found == index->names.end()) return std::nullopt;
  for (const std::string& spelling : found->second) {
    // Already found missing: the index is behind an outside change.
    if (spelling == name) continue;
    if (LstatOnce(JoinHost(host_dir, spelling), match.info)) {
      match.name = spelling;
      return match;
    }
  }
  return std::nullopt;
}

std::optional<std::string> FindHostName(const std::string& host_dir, std::string_view name) {
  std::optional<HostMatch> match = LookUpHostName(host_dir, name);
  if (!match) return std::nullopt;
  return std::move(match->name);
}

void VisitMatchingHostNames(const std::string& host_dir, std::string_view pattern,
                            const std::function<bool(const std::string&)>& visit) {
  DirectoryIndex* index = IndexOf(host_dir);
  if (index == nullptr) return;
  if (!HasWildcard(pattern)) {
    auto found = index->names.find(UpperAscii(pattern));
    if (found == index->names.end()) return;
    for (const std::string& spelling : found->second) {
      if (!visit(spelling)) return;
    }
    return;
  }
  for (const auto& [upper, spellings] : index->names) {
    if (!MatchesWildcard(upper, pattern)) continue;
    for (const std::string& spelling : spellings) {
      if (!visit(spelling)) return;
    }
  }
}

std::vector<std::string> MatchingHostNames(const std::string& host_dir, std::string_view pattern) {
  std::vector<std::string> names;
  VisitMatchingHostNames(host_dir, pattern, [&](const std::string& name) {
    names.push_back(name);
    return true;
  });
  return names;
}

void NoteEntryAdded(const std::string& host_dir, const std::string& host_name) {
  ForgetSeen(host_dir, host_name);
  auto found = indexes.find(host_dir);
  if (found == indexes.end()) return;
  Insert(found->second, host_name);
  Restamp(host_dir, found->second);
}

void NoteEntryRemoved(const std::string& host_dir, const std::string& host_name) {
  ForgetSeen(host_dir, host_name);
  auto found = indexes.find(host_dir);
  if (found == indexes.end()) return;
  Remove(found->second, host_name);
  Restamp(host_dir, found->second);
}

void NoteEntryRenamed(const std::string& from_dir, const std::string& from_name,
                      const std::string& to_dir, const std::string& to_name) {
  if (from_dir != to_dir) {
    NoteEntryRemoved(from_dir, from_name);
    NoteEntryAdded(to_dir, to_name);
    return;
  }
  ForgetSeen(from_dir, from_name);
  ForgetSeen(to_dir, to_name);
  auto found = indexes.find(from_dir);
  if (found == indexes.end()) return;
  Remove(found->second, from_name);
  Insert(found->second, to_name);
  Restamp(from_dir, found->second);
}

void NoteDirectoryStale(const std::string& host_dir) { indexes.erase(host_dir); }

void NoteDirectoryGone(const std::string& host_path) {
  entries_seen.by_path.clear();
  // Only what lies at or below the directory goes: a tree move renames one directory after
  // the other, and the paths resolved elsewhere stay good.
  std::string below = JoinHost(host_path, "");
  auto at_or_below = [&](const std::string& path) {
    return path == host_path || path.compare(0, below.size(), below) == 0;
  };
  std::erase_if(indexes, [&](const auto& item) { return at_or_below(item.first); });
  // A remembered walk went through nothing but the ancestors of where it led (walks with
  // ".." are not remembered), so the paths that led elsewhere stay good.
  std::erase_if(directory_paths, [&](const auto& item) { return at_or_below(item.second); });
}

void ForgetDirectoryIndex() {
  entries_seen.by_path.clear();
  indexes.clear();
  directory_paths.clear();
}

std::optional<SplitPath> SplitDosPath(std::string_view dos_path) {
  std::string path(dos_path);
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  // "\\SERVER\SHARE" names a network share, and no drive of ours is one.
  if (path.compare(0, 2, "\\\\") == 0) return std::nullopt;
  SplitPath split;
  std::string root;
  std::string start;
  std::string_view rest = path;
  bool has_drive = path.size() >= 2 && path[1] == ':';
  bool rooted = rest.size() > (has_drive ? 2u : 0u) && rest[has_drive ? 2 : 0] == '\\';
  if (has_drive) {
    split.drive = UpperAscii(path.substr(0, 1))[0];
    std::optional<std::string> drive_root = DriveRoot(split.drive);
    if (!drive_root) return std::nullopt;
    root = *drive_root;
    rest.remove_prefix(2);
    start = root;
    if (!rooted) {
      // "C:X" goes on from the current directory only when C: is the current drive.
      std::optional<CurrentPlace> place = CurrentPlaceOf();
      if (place && place->drive == split.drive) start = place->host_dir;
    }
  } else {
    std::optional<CurrentPlace> place = CurrentPlaceOf();
    if (!place) return std::nullopt;
    split.drive = place->drive;
    root = place->root;
    start = rooted ? root : place->host_dir;
  }
  if (rooted) rest.remove_prefix(1);
  std::size_t last_slash = rest.rfind('\\');
  std::string_view directories =
      last_slash == std::string_view::npos ? std::string_view() : rest.substr(0, last_slash);
  split.last =
      std::string(last_slash == std::string_view::npos ? rest : rest.substr(last_slash + 1));
  if (split.last == "." || split.last == "..") {
    // "X\.." names a directory, not an entry in one.
    directories = rest;
    split.last.clear();
  }
  std::string key;
  std::string current = start;
  bool checked = false;
  bool went_up = false;
  // The walk starts from the longest remembered directory on the way: in a deep tree the
  // parent of a path asked about is nearly always known, and a walk from the start would
  // cost a lookup per level for every entry, which makes a deep tree's work grow with the
  // square of its depth.
  std::size_t walked = 0;
  if (!directories.empty()) {
    key = start + '\0' + UpperAscii(directories);
    auto known = directory_paths.find(key);
    if (known != directory_paths.end()) {
      split.host_dir = known->second;
      return split;
    }
    for (std::size_t end = key.rfind('\\'); end != std::string::npos && end > start.size();
         end = key.rfind('\\', end - 1)) {
      auto prefix = directory_paths.find(key.substr(0, end));
      if (prefix == directory_paths.end()) continue;
      current = prefix->second;
      checked = true;
      walked = end - start.size();  // the NUL and the components up to the backslash
      break;
    }
  }
  const std::string_view all_directories = directories;
  if (walked > 0) directories.remove_prefix(walked);
  auto step = [&](std::string_view component) {
    if (component.empty() || component == ".") return true;
    if (component == "..") {
      // Never above the drive's root.
      if (current != root) {
        std::size_t slash = current.rfind('/');
        current = slash == 0 ? std::string("/") : current.substr(0, slash);
        if (current.size() < root.size()) current = root;
      }
      checked = false;
      went_up = true;
      return true;
    }
    std::optional<HostMatch> match = LookUpHostName(current, component);
    if (!match) return false;
    std::string next = JoinHost(current, match->name);
    // A link on the way is followed, as for any configured path.
    if (!S_ISDIR(match->info.st_mode) && !(S_ISLNK(match->info.st_mode) && IsHostDirectory(next))) {
      return false;
    }
    current = std::move(next);
    checked = true;
    return true;
  };
  while (!directories.empty()) {
    std::size_t slash = directories.find('\\');
    if (!step(directories.substr(0, slash))) return std::nullopt;
    if (slash == std::string_view::npos) break;
    directories.remove_prefix(slash + 1);
    // Each directory reached on the way is remembered too, for the walks that follow.
    if (!went_up && checked) {
      const std::size_t done = all_directories.size() - directories.size() - 1;
      if (directory_paths.size() >= kMostDirectoryPaths) directory_paths.clear();
      directory_paths.emplace(start + '\0' + UpperAscii(all_directories.substr(0, done)),
                              current);
    }
  }
  if (!checked && !IsHostDirectory(current)) return std::nullopt;
  if (!key.empty() && !went_up) {
    if (directory_paths.size() >= kMostDirectoryPaths) directory_paths.clear();
    directory_paths.emplace(std::move(key), current);
  }
  split.host_dir = std::move(current);
  return split;
}

std::optional<std::string> HostPlaceOf(std::string_view dos_path) {
  std::optional<SplitPath> split = SplitDosPath(dos_path);
  if (!split) return std::nullopt;
  if (split->last.empty()) return split->host_dir;
  std::optional<std::string> host_name = FindHostName(split->host_dir, split->last);
  return JoinHost(split->host_dir, host_name ? *host_name : split->last);
}

std::optional<std::string> HostNameOf(std::string_view dos_path) {
  std::optional<SplitPath> split = SplitDosPath(dos_path);
  if (!split || split->last.empty() || HasWildcard(split->last)) return std::nullopt;
  std::optional<HostMatch> match = LookUpHostName(split->host_dir, split->last);
  if (!match) return std::nullopt;
  return std::move(match->name);
}

std::optional<std::string> HostPathOf(std::string_view dos_path) {
  std::optional<SplitPath> split = SplitDosPath(dos_path);
  if (!split) return std::nullopt;
  if (split->last.empty()) return split->host_dir;
  if (HasWildcard(split->last)) return std::nullopt;
  std::optional<HostMatch> match = LookUpHostName(split->host_dir, split->last);
  if (!match) return std::nullopt;
  return JoinHost(split->host_dir, match->name);
}

}  // namespace boxmend::filesys
