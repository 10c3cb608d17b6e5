#include "filesys/preview.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>

#include "filesys/change_journal.h"
#include "filesys/drives.h"
#include "filesys/host_calls.h"
#include "filesys/host_paths.h"

namespace boxmend::filesys {
namespace {

constexpr const char* kScratchPrefix = "boxmend-preview.";
constexpr const char* kDefaultScratchBase = "/var/tmp";
constexpr long kOverlayMagic = 0x794c7630;
// A scratch directory nobody holds is left by a killed preview once it is this old; a
// younger one may belong to a preview that has just made it and not yet locked it.
constexpr std::time_t kStaleSeconds = 60;

struct PreviewState {
  bool active = false;
  std::string scratch;  // host path of the scratch directory; empty: none
  int scratch_lock = -1;
  std::vector<std::string> overlaid;  // in the order they were mounted
  std::array<int, 26> free_space{};   // descriptors of the real roots, by drive letter
  std::string working_directory;
};

PreviewState preview = [] {
  PreviewState state;
  state.free_space.fill(-1);
  return state;
}();

std::string Because(const std::string& what, int host_errno) {
  return what + " (" + std::strerror(host_errno) + ").";
}

// The roots of the mapped drives, by letter; "" for a letter that is not mapped.
std::array<std::string, 26> MappedRoots() {
  std::array<std::string, 26> roots;
  for (int i = 0; i < 26; ++i) {
    if (const std::string* root = DriveRootOf(static_cast<char>('A' + i))) roots[i] = *root;
  }
  return roots;
}

// A field of /proc/self/mountinfo with its octal escapes (\040 for a blank) undone.
std::string Unescaped(const std::string& field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        text += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    text += field[i];
  }
  return text;
}

// The mount points of this namespace.
std::vector<std::string> MountPoints() {
  std::vector<std::string> points;
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    // id, parent id, device, root, mount point, ...
    std::size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) {
      at = line.find(' ', at);
      if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos) continue;
    points.push_back(Unescaped(line.substr(at, line.find(' ', at) - at)));
  }
  return points;
}

// What is overlaid: the roots that lie in no other root, and every file system mounted
// inside a root (an overlay does not reach through a mount in the directory below it).
// Outer ones first, so each is mounted over the one around it.
std::vector<std::string> Places(const std::array<std::string, 26>& roots) {
  std::vector<std::string> places;
  for (const std::string& root : roots) {
    if (root.empty()) continue;
    const bool inner = std::any_of(roots.begin(), roots.end(), [&](const std::string& other) {
      return !other.empty() && other != root && IsAtOrBelow(root, other);
    });
    if (!inner) places.push_back(root);
  }
  const std::vector<std::string> outer = places;
  for (const std::string& point : MountPoints()) {
    for (const std::string& root : outer) {
      if (point != root && IsAtOrBelow(point, root)) places.push_back(point);
    }
  }
  std::sort(places.begin(), places.end(), [](const std::string& a, const std::string& b) {
    const auto depth = [](const std::string& path) {
      return std::count(path.begin(), path.end(), '/');
    };
    return depth(a) != depth(b) ? depth(a) < depth(b) : a < b;
  });
  places.erase(std::unique(places.begin(), places.end()), places.end());
  return places;
}

// Removes name below the directory parent and everything in it; a link is removed, never
// followed.
void RemoveTreeAt(int parent, const char* name) {
  const int fd = Host().open_at(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    Host().unlink_at(parent, name, 0);
    return;
  }
  if (DIR* listing = Host().open_dir_stream(fd)) {
    while (const dirent* entry = Host().read_dir(listing)) {
      const std::string entry_name = entry->d_name;
      if (entry_name == "." || entry_name == "..") continue;
      struct stat info {};
      if (Host().stat_at(fd, entry_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(info.st_mode)) {
        RemoveTreeAt(fd, entry_name.c_str());
      } else {
        Host().unlink_at(fd, entry_name.c_str(), 0);
      }
    }
    Host().close_dir(listing);
  } else {
    Host().close(fd);
  }
  Host().unlink_at(parent, name, AT_REMOVEDIR);
}

// Removes the scratch directories of killed previews: ours, old enough, and not held.
void SweepStaleScratch(const std::string& base) {
  const int base_fd = Host().open_at(AT_FDCWD, base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (base_fd < 0) return;
  std::vector<std::string> names;
  if (DIR* listing = Host().open_dir_stream(Host().duplicate(base_fd))) {
    while (const dirent* entry = Host().read_dir(listing)) {
      if (std::strncmp(entry->d_name, kScratchPrefix, std::strlen(kScratchPrefix)) == 0) {
        names.emplace_back(entry->d_name);
      }
    }
    Host().close_dir(listing);
  }
  const std::time_t now = std::time(nullptr);
  for (const std::string& name : names) {
    const int fd =
        Host().open_at(base_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) continue;
    struct stat info {};
    if (Host().stat_fd(fd, &info) == 0 && info.st_uid == ::geteuid() &&
        info.st_mtime + kStaleSeconds < now && Host().lock_fd(fd, LOCK_EX | LOCK_NB) == 0) {
      RemoveTreeAt(base_fd, name.c_str());
    }
    Host().close(fd);
  }
  Host().close(base_fd);
}

void RemoveScratch() {
  if (preview.scratch.empty()) return;
  const std::size_t slash = preview.scratch.rfind('/');
  const std::string base = slash == 0 ? "/" : preview.scratch.substr(0, slash);
  const int base_fd = Host().open_at(AT_FDCWD, base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (base_fd >= 0) {
    RemoveTreeAt(base_fd, preview.scratch.substr(slash + 1).c_str());
    Host().close(base_fd);
  }
  if (preview.scratch_lock >= 0) Host().close(preview.scratch_lock);
  preview.scratch_lock = -1;
  preview.scratch.clear();
}

// The directory the scratch directory is made in, as a real path; empty when it cannot be.
std::string ScratchBase() {
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string base = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : kDefaultScratchBase;
  char resolved[PATH_MAX];
  return Host().real_path(base.c_str(), resolved) != nullptr ? std::string(resolved)
                                                             : std::string();
}

// Makes the scratch directory with an upper and a work directory for each place, held
// locked; empty when made, else why not.
std::string MakeScratch(const std::string& base, std::size_t places) {
  std::string pattern = JoinHost(base, std::string(kScratchPrefix) + "XXXXXX");
  if (Host().make_temp_dir(pattern.data()) == nullptr) {
    return Because("its scratch directory cannot be made in " + base, errno);
  }
  preview.scratch = pattern;
  preview.scratch_lock =
      Host().open_at(AT_FDCWD, pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (preview.scratch_lock < 0 || Host().lock_fd(preview.scratch_lock, LOCK_EX) != 0) {
    return Because("its scratch directory " + pattern + " cannot be held", errno);
  }
  for (std::size_t i = 0; i < places; ++i) {
    const std::string layer = JoinHost(pattern, std::to_string(i));
    for (const std::string& dir : {layer, layer + "/upper", layer + "/work"}) {
      if (Host().make_dir_at(AT_FDCWD, dir.c_str(), 0700) != 0)
        return Because("its scratch directory cannot be made", errno);
    }
  }
  return std::string();
}

int OpenDirectory(const std::string& path) {
  return Host().open_at(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
}

std::string DescriptorPath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// Lays an overlay over place, with lower (the real directory) below it and its changes going
// to layer's upper directory. Empty when mounted, else why not. The layers are named through
// descriptors opened in this namespace, so no path needs escaping for the mount's options.
std::string Overlay(const std::string& place, int lower, std::size_t layer) {
  const std::string layer_dir = JoinHost(preview.scratch, std::to_string(layer));
  const int upper = OpenDirectory(layer_dir + "/upper");
  const int work = OpenDirectory(layer_dir + "/work");
  std::string why;
  if (upper < 0 || work < 0) {
    why = Because("its scratch directory cannot be opened", errno);
  } else {
    const std::string options =
        "lowerdir=" + DescriptorPath(lower) + ",upperdir=" + DescriptorPath(upper) +
        ",workdir=" + DescriptorPath(work) + ",redirect_dir=on,metacopy=on,volatile";
    if (::mount("overlay", place.c_str(), "overlay", 0, options.c_str()) == 0) {
      preview.overlaid.push_back(place);
    } else if (errno == ENODEV) {
      why = "the kernel has no overlay file system.";
    } else {
      why = Because(place + " cannot be overlaid", errno);
    }
  }
  for (const int fd : {upper, work}) {
    if (fd >= 0) Host().close(fd);
  }
  return why;
}

bool IsOverlay(const std::string& path) {
  struct statfs info {};
  return Host().file_system_type(path.c_str(), &info) == 0 && info.f_type == kOverlayMagic;
}

// Everything after the namespace is our own: the free-space descriptors, the overlays, the
// working directory seen through them. Empty when done, else why not.
std::string Overlaid(const std::array<std::string, 26>& roots,
                     const std::vector<std::string>& places) {
  if (::unshare(CLONE_NEWNS) != 0) {
    return errno == EPERM ? "it needs the right to mount file systems (run it as root)."
                          : Because("a mount namespace of its own cannot be made", errno);
  }
  // Nothing mounted from here on reaches the namespace the process came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Because("its mounts cannot be kept to itself", errno);
  }
  for (int i = 0; i < 26; ++i) {
    if (roots[i].empty()) continue;
    preview.free_space[i] = OpenDirectory(roots[i]);
    if (preview.free_space[i] < 0) return Because(roots[i] + " cannot be opened", errno);
  }
  // Every real directory is opened before the first overlay hides the ones inside it.
  std::vector<int> lowers;
  std::string why;
  for (const std::string& place : places) {
    lowers.push_back(OpenDirectory(place));
    if (lowers.back() < 0) {
      why = Because(place + " cannot be opened as a directory", errno);
      break;
    }
  }
  for (std::size_t i = 0; why.empty() && i < places.size(); ++i)
    why = Overlay(places[i], lowers[i], i);
  for (const int lower : lowers) {
    if (lower >= 0) Host().close(lower);
  }
  if (!why.empty()) return why;
  // The working directory the process holds is the real one below the overlay: it is taken
  // again through the overlay.
  if (Host().change_dir(preview.working_directory.c_str()) != 0) {
    return Because("the working directory cannot be entered again", errno);
  }
  ReloadDrives();
  for (const std::string& place : places) {
    if (!IsOverlay(place)) return place + " is not overlaid after all.";
  }
  for (const std::string& root : roots) {
    if (!root.empty() && !IsOverlay(root)) return root + " is not overlaid after all.";
  }
  for (int i = 0; i < 26; ++i) {
    if (preview.free_space[i] >= 0) {
      MeasureFreeSpaceThrough(static_cast<char>('A' + i), preview.free_space[i]);
    }
  }
  return std::string();
}

}  // namespace

std::optional<std::string> EnterPreview() {
  if (preview.active) return std::nullopt;
  const std::array<std::string, 26> roots = MappedRoots();
  const std::vector<std::string> places = Places(roots);
  if (places.empty()) return std::string("no drive is mapped.");
  for (int i = 0; i < 26; ++i) {
    if (roots[i] == "/") {
      // Nothing would lie outside the store for the scratch files, nor could the host's
      // own file systems all be overlaid.
      return std::string("drive ") + static_cast<char>('A' + i) +
             ": is the host root: map the store's own directory as a drive (BOXMEND_DRIVE_" +
             static_cast<char>('A' + i) + ").";
    }
  }
  const std::string base = ScratchBase();
  if (base.empty()) {
    return Because("the directory for its scratch files (TMPDIR, else /var/tmp) is not there",
                   errno);
  }
  for (const std::string& place : places) {
    if (IsAtOrBelow(base, place)) {
      return "its scratch files would lie in " + base + ", inside the store at " + place +
             ": set TMPDIR to a directory outside the mapped drives.";
    }
  }
  preview.working_directory = HostWorkingDirectory();
  if (preview.working_directory.empty()) return std::string("the working directory is unknown.");
  SweepStaleScratch(base);
  std::string why = MakeScratch(base, places.size());
  if (why.empty()) why = Overlaid(roots, places);
  if (!why.empty()) {
    EndPreview();
    return why;
  }
  preview.active = true;
  MarkRunJournalAsPreview();
  return std::nullopt;
}

bool PreviewActive() {
  return preview.active;
}

void EndPreview() {
  for (int i = 0; i < 26; ++i) {
    if (preview.free_space[i] < 0) continue;
    MeasureFreeSpaceThrough(static_cast<char>('A' + i), -1);
    Host().close(preview.free_space[i]);
    preview.free_space[i] = -1;
  }
  const bool overlaid = !preview.overlaid.empty();
  for (auto place = preview.overlaid.rbegin(); place != preview.overlaid.rend(); ++place) {
    ::umount2(place->c_str(), MNT_DETACH);
  }
  preview.overlaid.clear();
  // Back on the real working directory, so the last hold on the overlays goes.
  if (overlaid) {
    // Should it fail, nothing more is read or written in the store anyway.
    [[maybe_unused]] const int back = Host().change_dir(preview.working_directory.c_str());
    ReloadDrives();
  }
  RemoveScratch();
  preview.active = false;
}

}  // namespace boxmend::filesys
