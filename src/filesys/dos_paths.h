// DOS paths over the mapped drives. Each component is found case-blind (an exact host
// spelling is preferred; among several case-blind matches the first in listing order wins),
// through the name windows of the layer's cache (directory_cache.h), which the layer's own
// changes keep up to date and which notice outside changes by the directory's modification
// time. The host paths answered here name entries; what opens, lists, renames or
// erases them does so beneath the drive's root (resolve_beneath.h), so a link on the way is
// followed only as far as it stays inside the drive.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boxmend::filesys {

// A DOS path taken apart: the host directory that holds its last component, and that
// component as the program spells it (a name, a pattern, or a name still to be created).
struct SplitPath {
  char drive = 0;        // upper-case drive letter
  std::string host_dir;  // host path of the directory, no trailing '/'; it existed when
                         // the path was first resolved (directory paths are remembered)
  std::string last;      // the last DOS component; empty for a path ending in '\'
};

// Splits a DOS path (drive-qualified, rooted or relative to the current directory; '/' is
// read as '\'). nullopt when the drive is not mapped, a directory on the way is missing, or
// the path is a network path ("\\SERVER\SHARE").
std::optional<SplitPath> SplitDosPath(std::string_view dos_path);

// The host path of an existing entry named by a DOS path without wildcards (a drive root
// gives the root itself). nullopt when nothing of that name exists.
std::optional<std::string> HostPathOf(std::string_view dos_path);

// The host directory that a DOS directory path names: existing components as the host spells
// them, a missing last one as written. nullopt when its drive is not mapped or a directory
// above the last one is missing. For messages that tell the user where the program looked.
std::optional<std::string> HostPlaceOf(std::string_view dos_path);

// How the host spells the last component of an existing entry named by a DOS path without
// wildcards. nullopt when nothing of that name exists or the path names a drive root.
std::optional<std::string> HostNameOf(std::string_view dos_path);

// An entry of a host directory found by its DOS name, and what lstat said of it then.
struct HostMatch {
  std::string name;       // as the host spells it
  std::string path;       // its host path: host_dir + "/" + name
  struct stat info = {};  // lstat of path
};

// The entry of host_dir that name denotes, case-blind: the exact spelling when it exists,
// else the first case-blind match in listing order. nullopt when there is none. An exact
// spelling costs one lstat and no read of the directory's window; any other answer costs the
// directory's stat (to check whether the window is still right) as well.
std::optional<HostMatch> LookUpHostName(const std::string& host_dir, std::string_view name);

// The host spelling of name in host_dir, case-blind; nullopt when there is none.
std::optional<std::string> FindHostName(const std::string& host_dir, std::string_view name);

// How the up-to-date window of host_dir spells name (the exact spelling when it holds it, else
// its first case-blind match), without a read of the entry itself: for a name to be spelled
// like, not for whether it exists. nullopt when the directory holds no such name.
std::optional<std::string> IndexedSpelling(const std::string& host_dir, std::string_view name);

// The host names in host_dir that match a DOS wildcard pattern (or equal a plain name,
// case-blind), in listing order: ascending upper-cased names, byte order, equal ones by host
// spelling. Names that cannot be DOS names are left out; empty for a missing directory and
// for one that cannot be read to its end.
std::vector<std::string> MatchingHostNames(const std::string& host_dir, std::string_view pattern);

// The same names handed to visit one by one, in the same order, until visit answers false.
// They are taken a part of the directory at a time (directory_cache.h), so memory does not
// grow with the directory, and visit may change it through the layer: a name added behind
// the one visited is not visited, one added ahead of it may be. A directory that cannot be
// read to its end ends the walk there.
void VisitMatchingHostNames(const std::string& host_dir, std::string_view pattern,
                            const std::function<bool(const std::string&)>& visit);
// The same names a part at a time (at most about kChunkNames of them), for a caller that looks
// at each part's entries before it changes any of them.
void VisitMatchingHostNameParts(const std::string& host_dir, std::string_view pattern,
                                const std::function<bool(const std::vector<std::string>&)>& visit);

// Forgets all that the layer's cache holds (LayerCache().ForgetEverything()). An outside
// change made within the file system's timestamp granularity of the layer's last read of a
// directory can go unseen; tests that change a tree behind the layer's back between two calls
// use this.
void ForgetDirectoryIndex();

}  // namespace boxmend::filesys
