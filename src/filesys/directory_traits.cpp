#include "filesys/directory_traits.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "filesys/dos_paths.h"

namespace boxmend::filesys {

namespace {

constexpr const char* kDosAttribName = "user.DOSATTRIB";
// An 8.3 name with its dot.
constexpr std::size_t kLongestDosName = 12;

// True when a name of name_bytes in host_dir, made longer by extra_bytes, still fits the
// host's limit for a whole path.
bool FitsHostLimit(const std::string& host_dir, std::size_t extra_bytes, std::size_t name_bytes) {
  return host_dir.size() + extra_bytes + 1 + name_bytes < PATH_MAX;
}

// The tree walk of TreeWithinHostLimits. Each directory's subdirectories are gathered and
// its listing closed before going down, so a deep tree holds one descriptor at a time.
bool HostTreeWithinLimits(const std::string& host_dir, std::size_t extra_bytes) {
  if (!FitsHostLimit(host_dir, extra_bytes, kLongestDosName)) return false;
  DIR* dir = ::opendir(host_dir.c_str());
  if (dir == nullptr) return false;
  std::vector<std::string> subdirectories;
  bool fits = true;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      fits = fits && errno == 0;
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!FitsHostLimit(host_dir, extra_bytes, name.size())) fits = false;
    struct stat info;
    if (fits && ::fstatat(::dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(info.st_mode)) {
      subdirectories.push_back(host_dir + "/" + name);
    }
  }
  ::closedir(dir);
  for (const std::string& subdirectory : subdirectories) {
    if (!fits) break;
    fits = HostTreeWithinLimits(subdirectory, extra_bytes);
  }
  return fits;
}

// The source's user.DOSATTRIB value: nullopt when it has none (or the file system keeps no
// extended attributes), an empty vector never. Read by size first, as Samba's values carry
// binary data after the hex text. ok turns false on any other failure.
std::optional<std::vector<char>> read_dos_attrib(const std::string& host_path, bool& ok) {
  // The value may grow between the two calls; try again a few times.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = ::lgetxattr(host_path.c_str(), kDosAttribName, nullptr, 0);
    if (size < 0) {
      if (errno != ENODATA && errno != ENOTSUP) ok = false;
      return std::nullopt;
    }
    if (size == 0) return std::nullopt;
    std::vector<char> value(static_cast<std::size_t>(size));
    const ssize_t got = ::lgetxattr(host_path.c_str(), kDosAttribName, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      if (value.empty()) return std::nullopt;
      return value;
    }
    if (errno != ERANGE) {
      if (errno != ENODATA) ok = false;
      return std::nullopt;
    }
  }
  ok = false;
  return std::nullopt;
}

}  // namespace

bool CopyDirectoryTraits(std::string_view from_dos_dir, std::string_view to_dos_dir) {
  const std::optional<std::string> from = HostPathOf(from_dos_dir);
  const std::optional<std::string> to = HostPathOf(to_dos_dir);
  if (!from || !to) return false;
  struct stat from_status {};
  if (::lstat(from->c_str(), &from_status) != 0 || !S_ISDIR(from_status.st_mode)) return false;

  // Work on the opened destination so that a link swapped in for it cannot redirect a chown.
  const int to_fd = ::open(to->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (to_fd < 0) return false;
  bool ok = true;
  if (::fchown(to_fd, from_status.st_uid, from_status.st_gid) != 0) ok = false;
  if (const std::optional<std::vector<char>> value = read_dos_attrib(*from, ok)) {
    if (::fsetxattr(to_fd, kDosAttribName, value->data(), value->size(), 0) != 0) ok = false;
  }
  // The mode goes last: a chown by an ordinary user clears the set-group-id bit.
  if (::fchmod(to_fd, from_status.st_mode & 07777) != 0) ok = false;
  ::close(to_fd);
  return ok;
}

bool CanListDirectory(std::string_view dos_dir) {
  const std::optional<std::string> host_path = HostPathOf(dos_dir);
  if (!host_path || !FitsHostLimit(*host_path, 0, kLongestDosName)) return false;
  const int fd = ::open(host_path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return ::faccessat(AT_FDCWD, host_path->c_str(), X_OK, AT_EACCESS) == 0;
}

bool TreeWithinHostLimits(std::string_view dos_dir, std::size_t extra_bytes) {
  const std::optional<std::string> host_path = HostPathOf(dos_dir);
  return host_path && HostTreeWithinLimits(*host_path, extra_bytes);
}

bool IsSymbolicLink(std::string_view dos_path) {
  const std::optional<std::string> host_path = HostPathOf(dos_path);
  struct stat status {};
  return host_path && ::lstat(host_path->c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

}  // namespace boxmend::filesys
