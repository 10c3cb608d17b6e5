// Whether a directory's tree can be moved away and back by renames, one entry at a time, as
// a compaction moves it (compaction/tree_move.h). A rename cannot take an entry across file
// systems or off a mount point, the kernel refuses to rename an immutable or append-only
// file (chattr +i, +a) or anything out of such a directory, and the layer never lists an
// entry whose name cannot be a DOS name: any of these, parked with its directory, would stay
// where the mail server never looks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace boxmend::filesys {

enum class Unmovable {
  kMountPoint,  // a mount point (a file system mounted there, a file bind-mounted), or an
                // entry on another file system than its directory
  kImmutable,   // the immutable attribute
  kAppendOnly,  // the append-only attribute
  kNoDosName,   // a name DOS cannot use, which no listing of the layer shows
};

struct UnmovableEntry {
  std::string dos_path;  // the directory's path, '\', the entry's host name (for a
                         // directory itself: its own path)
  Unmovable why;
};

// The first entry of the tree of dos_dir, the directory itself first and then depth first,
// that a compaction could not move out and back; nullopt when there is none. Symbolic links
// count as the entries they are, never as what they lead to. A directory that cannot be read
// is not read into (file_info.h TreeWithinHostLimits refuses it). Answers from statx: a
// file system that does not report an attribute is taken not to have it.
std::optional<UnmovableEntry> FirstUnmovableEntry(std::string_view dos_dir);

// What must stay where it is while dos_dir is parked under another name: the root of a
// mapped drive (one mapped onto dos_dir itself or onto a directory below it: the drive's own
// paths would lead nowhere) or the host working directory (the run's own place, and its
// crash marker).
struct HeldPlace {
  char drive = 0;  // the drive whose root lies at or below dos_dir; 0 for the working directory
};
std::optional<HeldPlace> PlaceHeldWithin(std::string_view dos_dir);

}  // namespace boxmend::filesys
