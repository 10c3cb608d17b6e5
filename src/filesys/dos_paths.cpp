#include "filesys/dos_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "filesys/directory_cache.h"
#include "filesys/dos_names.h"
#include "filesys/drives.h"
#include "filesys/host_entries.h"

namespace boxmend::filesys {
namespace {

// True when spellings (in byte order) hold exactly name.
bool HoldsSpelling(const std::vector<std::string>& spellings, std::string_view name) {
  return std::binary_search(spellings.begin(), spellings.end(), name);
}

}  // namespace

std::optional<HostMatch> LookUpHostName(const std::string& host_dir, std::string_view name) {
  if (!IsDosName(name)) return std::nullopt;
  HostMatch match;
  match.name = std::string(name);
  const std::string upper = UpperAscii(name);
  // An entry of exactly the spelling asked for is the answer whatever else the directory
  // holds, so one lstat settles it and the directory is not read. That is the first try
  // when the window (up to date or not) expects the entry, or when no window holds the name
  // yet (a directory only ever asked about that way is then never read in full). Otherwise
  // the window is checked first, and a name that is not there costs the directory's stat
  // alone.
  DirectoryCache& cache = LayerCache();
  const std::optional<std::vector<std::string>> known = cache.LastSpellingsOf(host_dir, upper);
  const bool tried_exact = !known || HoldsSpelling(*known, name);
  // The path is joined only for a name that is read: most names not found are not.
  if (tried_exact) {
    match.path = JoinHost(host_dir, name);
    if (cache.Lstat(match.path, match.info)) return match;
  }
  const DirectoryCache::Spellings spellings = cache.SpellingsOf(host_dir, upper);
  if (!spellings.listed) return std::nullopt;
  // The window may have been read again just now and hold the exact spelling after all.
  if (!tried_exact && HoldsSpelling(spellings.names, name)) {
    match.path = JoinHost(host_dir, name);
    if (cache.Lstat(match.path, match.info)) return match;
  }
  for (const std::string& spelling : spellings.names) {
    // Already found missing: the window is behind an outside change.
    if (spelling == name) continue;
    std::string path = JoinHost(host_dir, spelling);
    if (cache.Lstat(path, match.info)) {
      match.name = spelling;
      match.path = std::move(path);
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

std::optional<std::string> IndexedSpelling(const std::string& host_dir, std::string_view name) {
  const DirectoryCache::Spellings spellings = LayerCache().SpellingsOf(host_dir, UpperAscii(name));
  if (spellings.names.empty()) return std::nullopt;
  if (HoldsSpelling(spellings.names, name)) return std::string(name);
  return spellings.names.front();
}

void VisitMatchingHostNameParts(const std::string& host_dir, std::string_view pattern,
                                const std::function<bool(const std::vector<std::string>&)>& visit) {
  std::string from;
  for (;;) {
    std::optional<DirectoryCache::NameChunk> chunk =
        LayerCache().MatchingFrom(host_dir, pattern, from);
    if (!chunk) return;
    if (!chunk->names.empty() && !visit(chunk->names)) return;
    if (!chunk->next) return;
    from = std::move(*chunk->next);
  }
}

void VisitMatchingHostNames(const std::string& host_dir, std::string_view pattern,
                            const std::function<bool(const std::string&)>& visit) {
  VisitMatchingHostNameParts(host_dir, pattern, [&](const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      if (!visit(name)) return false;
    }
    return true;
  });
}

std::vector<std::string> MatchingHostNames(const std::string& host_dir, std::string_view pattern) {
  std::vector<std::string> names;
  VisitMatchingHostNames(host_dir, pattern, [&](const std::string& name) {
    names.push_back(name);
    return true;
  });
  return names;
}

void ForgetDirectoryIndex() { LayerCache().ForgetEverything(); }

std::optional<SplitPath> SplitDosPath(std::string_view dos_path) {
  // Asked for nearly every call of the layer, mostly of a path whose walk is remembered: that
  // answer costs one look-up and the copy of the directory it names.
  std::string converted;  // only a path that holds a '/' is copied to read it as '\'
  std::string_view path = dos_path;
  if (path.find('/') != std::string_view::npos) {
    converted.assign(dos_path);
    for (char& c : converted) {
      if (c == '/') c = '\\';
    }
    path = converted;
  }
  // "\\SERVER\SHARE" names a network share, and no drive of ours is one.
  if (path.starts_with("\\\\")) return std::nullopt;
  SplitPath split;
  std::optional<CurrentPlace> place;  // what root and start may view
  std::string_view root;
  std::string_view start;
  std::string_view rest = path;
  bool has_drive = path.size() >= 2 && path[1] == ':';
  bool rooted = rest.size() > (has_drive ? 2u : 0u) && rest[has_drive ? 2 : 0] == '\\';
  if (has_drive) {
    split.drive = base::UpperAsciiChar(path[0]);
    const std::string* drive_root = DriveRootOf(split.drive);
    if (drive_root == nullptr) return std::nullopt;
    root = *drive_root;
    rest.remove_prefix(2);
    start = root;
    if (!rooted) {
      // "C:X" goes on from the current directory only when C: is the current drive.
      place = CurrentPlaceOf();
      if (place && place->drive == split.drive) start = place->host_dir;
    }
  } else {
    place = CurrentPlaceOf();
    if (!place) return std::nullopt;
    split.drive = place->drive;
    root = place->root;
    start = rooted ? root : std::string_view(place->host_dir);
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
  // The key of a walk: where it starts, a NUL, and the directories upper-cased. It is made
  // in place when it fits, and kept only for a walk that is not remembered yet.
  std::string key;
  if (!directories.empty()) {
    const std::size_t key_size = start.size() + 1 + directories.size();
    auto make_key = [&](char* out) {
      std::copy(start.begin(), start.end(), out);
      out[start.size()] = '\0';
      std::transform(directories.begin(), directories.end(), out + start.size() + 1,
                     base::UpperAsciiChar);
    };
    std::array<char, 256> room;
    std::string_view asked;
    if (key_size <= room.size()) {
      make_key(room.data());
      asked = std::string_view(room.data(), key_size);
    } else {
      key.resize(key_size);
      make_key(key.data());
      asked = key;
    }
    if (std::optional<std::string> known = LayerCache().RememberedWalk(asked)) {
      split.host_dir = std::move(*known);
      return split;
    }
    if (key.empty()) key.assign(asked);
  }
  std::string current(start);
  bool checked = false;
  bool went_up = false;
  // The walk starts from the longest remembered directory on the way: in a deep tree the
  // parent of a path asked about is nearly always known, and a walk from the start would
  // cost a lookup per level for every entry, which makes a deep tree's work grow with the
  // square of its depth.
  std::size_t walked = 0;
  for (std::size_t end = key.rfind('\\'); end != std::string::npos && end > start.size();
       end = key.rfind('\\', end - 1)) {
    std::optional<std::string> prefix =
        LayerCache().RememberedWalk(std::string_view(key).substr(0, end));
    if (!prefix) continue;
    current = std::move(*prefix);
    checked = true;
    walked = end - start.size();  // the NUL and the components up to the backslash
    break;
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
        if (current.size() < root.size()) current.assign(root);
      }
      checked = false;
      went_up = true;
      return true;
    }
    std::optional<HostMatch> match = LookUpHostName(current, component);
    if (!match) return false;
    std::string next = std::move(match->path);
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
      LayerCache().RememberWalk(key.substr(0, start.size() + 1 + done), current);
    }
  }
  if (!checked && !IsHostDirectory(current)) return std::nullopt;
  if (!key.empty() && !went_up) {
    LayerCache().RememberWalk(std::move(key), current);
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
  return std::move(match->path);
}

}  // namespace boxmend::filesys
