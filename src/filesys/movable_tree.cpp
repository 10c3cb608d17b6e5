#include "filesys/movable_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

#include "filesys/dos_names.h"
#include "filesys/dos_paths.h"
#include "filesys/drives.h"
#include "filesys/host_calls.h"
#include "filesys/host_paths.h"
#include "filesys/resolve_beneath.h"

namespace boxmend::filesys {
namespace {

constexpr unsigned kStatxFields = STATX_TYPE | STATX_MNT_ID;
constexpr int kNoFollow = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;

// What keeps the entry statx describes from being renamed within the mount mount_id;
// nullopt when nothing does.
std::optional<Unmovable> Refusal(const struct statx& info, std::uint64_t mount_id,
                                 std::uint64_t device) {
  const auto has = [&](std::uint64_t attribute) {
    return (info.stx_attributes_mask & attribute) != 0 && (info.stx_attributes & attribute) != 0;
  };
  const std::uint64_t entry_device = makedev(info.stx_dev_major, info.stx_dev_minor);
  const bool other_mount =
      (info.stx_mask & STATX_MNT_ID) != 0 ? info.stx_mnt_id != mount_id : entry_device != device;
  if (other_mount || has(STATX_ATTR_MOUNT_ROOT)) return Unmovable::kMountPoint;
  if (has(STATX_ATTR_IMMUTABLE)) return Unmovable::kImmutable;
  if (has(STATX_ATTR_APPEND)) return Unmovable::kAppendOnly;
  return std::nullopt;
}

struct Walk {
  std::uint64_t mount_id = 0;
  std::uint64_t device = 0;
};

// The first unmovable entry below the directory host_dir (DOS path dos_dir). Each
// directory's subdirectories are gathered and its listing closed before going down, so a
// deep tree holds one descriptor at a time.
std::optional<UnmovableEntry> FirstBelow(const Walk& walk, const std::string& host_dir,
                                         const std::string& dos_dir) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(OpenDirBeneath(host_dir), Host().close_dir);
  if (!dir) return std::nullopt;
  std::vector<std::string> subdirectories;
  for (;;) {
    errno = 0;
    const struct dirent* entry = Host().read_dir(dir.get());
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string dos_path = dos_dir + "\\" + name;
    if (!IsDosName(name)) return UnmovableEntry{dos_path, Unmovable::kNoDosName};
    struct statx info {};
    if (Host().stat_extended_at(::dirfd(dir.get()), name.c_str(), kNoFollow, kStatxFields, &info) !=
        0) {
      continue;
    }
    if (const std::optional<Unmovable> why = Refusal(info, walk.mount_id, walk.device)) {
      return UnmovableEntry{dos_path, *why};
    }
    if (S_ISDIR(info.stx_mode)) subdirectories.push_back(name);
  }
  for (const std::string& name : subdirectories) {
    if (std::optional<UnmovableEntry> found =
            FirstBelow(walk, host_dir + "/" + name, dos_dir + "\\" + name)) {
      return found;
    }
  }
  return std::nullopt;
}

// The host path with every link resolved; empty when it cannot be.
std::string Resolved(const std::string& host_path) {
  char resolved[PATH_MAX];
  return Host().real_path(host_path.c_str(), resolved) != nullptr ? std::string(resolved)
                                                                  : std::string();
}

// True when path is directory or lies below it (both resolved; an empty one, which could not
// be, is neither).
bool AtOrBelow(const std::string& path, const std::string& directory) {
  return !path.empty() && !directory.empty() && IsAtOrBelow(path, directory);
}

}  // namespace

std::optional<UnmovableEntry> FirstUnmovableEntry(std::string_view dos_dir) {
  const std::optional<std::string> host_dir = HostPathOf(dos_dir);
  if (!host_dir) return std::nullopt;
  std::string dos(dos_dir);
  while (!dos.empty() && dos.back() == '\\') dos.pop_back();
  struct statx info {};
  const int dir = OpenBeneath(*host_dir, O_PATH | O_DIRECTORY);
  if (dir < 0) return std::nullopt;
  const int status =
      Host().stat_extended_at(dir, "", kNoFollow | AT_EMPTY_PATH, kStatxFields, &info);
  Host().close(dir);
  if (status != 0) return std::nullopt;
  Walk walk;
  walk.mount_id = info.stx_mnt_id;
  walk.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  // The directory itself is renamed when it is parked, and emptied entry by entry.
  if (const std::optional<Unmovable> why = Refusal(info, walk.mount_id, walk.device)) {
    return UnmovableEntry{dos, *why};
  }
  return FirstBelow(walk, *host_dir, dos);
}

std::optional<HeldPlace> PlaceHeldWithin(std::string_view dos_dir) {
  const std::optional<std::string> host_dir = HostPathOf(dos_dir);
  if (!host_dir) return std::nullopt;
  const std::string directory = Resolved(*host_dir);
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::string* root = DriveRootOf(letter);
    if (root != nullptr && AtOrBelow(Resolved(*root), directory)) return HeldPlace{letter};
  }
  if (AtOrBelow(Resolved(HostWorkingDirectory()), directory)) return HeldPlace{0};
  return std::nullopt;
}

}  // namespace boxmend::filesys
