#include "filesys/directory_traits.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "filesys/dos_paths.h"

namespace boxmend::filesys {

namespace {

constexpr const char* kDosAttribName = "user.DOSATTRIB";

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
  if (!host_path) return false;
  const int fd = ::open(host_path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return ::faccessat(AT_FDCWD, host_path->c_str(), X_OK, AT_EACCESS) == 0;
}

bool IsSymbolicLink(std::string_view dos_path) {
  const std::optional<std::string> host_path = HostPathOf(dos_path);
  struct stat status {};
  return host_path && ::lstat(host_path->c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

}  // namespace boxmend::filesys
