#include "filesys/file_traits.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "filesys/directory_cache.h"
#include "filesys/dos_attributes.h"
#include "filesys/dos_paths.h"
#include "filesys/host_calls.h"
#include "filesys/host_entries.h"
#include "filesys/resolve_beneath.h"
#include "filesys/sized_value.h"

namespace boxmend::filesys {
namespace {

constexpr std::string_view kDosAttribName = "user.DOSATTRIB";
constexpr std::string_view kUserPrefix = "user.";
constexpr std::string_view kNtAclName = "security.NTACL";  // the file server's own ACL
// POSIX ACLs: who besides owner, group and others may use the file, and what a directory's
// new entries get.
constexpr std::string_view kAccessAclName = "system.posix_acl_access";
constexpr std::string_view kDefaultAclName = "system.posix_acl_default";
// The run's own records on a file (a merge's, merge_record.h): they tell of that file only.
constexpr std::string_view kRunOwnPrefix = "user.boxmend.";

// The extended attributes of the source, read through its descriptor where it has one (an
// opened file) and by its path without following a link otherwise (a directory, which the
// run may not be allowed to open).
struct Source {
  int fd = -1;
  std::string host_path;

  ssize_t List(char* buffer, std::size_t size) const {
    return fd >= 0 ? Host().list_attrs_fd(fd, buffer, size)
                   : Host().list_attrs(host_path.c_str(), buffer, size);
  }
  ssize_t Get(const char* name, char* buffer, std::size_t size) const {
    return fd >= 0 ? Host().get_attr_fd(fd, name, buffer, size)
                   : Host().get_attr(host_path.c_str(), name, buffer, size);
  }
};

bool is_carried(std::string_view name) {
  if (name.substr(0, kRunOwnPrefix.size()) == kRunOwnPrefix) return false;
  return name.substr(0, kUserPrefix.size()) == kUserPrefix || name == kNtAclName ||
         name == kAccessAclName || name == kDefaultAclName;
}

// Copies the carried extended attributes of source onto to_fd; with new_file, the DOS rule
// for a newly written file (the archive bit set) goes into user.DOSATTRIB. False when one
// could not be read or written.
bool copy_attributes(const Source& source, int to_fd, bool new_file) {
  const std::optional<std::string> names =
      ReadSizedValue([&](char* buffer, std::size_t size) { return source.List(buffer, size); });
  if (!names) return errno == ENOTSUP;  // a file system without them has none to copy
  bool ok = true;
  for (std::size_t at = 0; at < names->size();) {
    const std::size_t end = std::min(names->find('\0', at), names->size());
    const std::string name = names->substr(at, end - at);
    at = end + 1;
    if (!is_carried(name)) continue;
    std::optional<std::string> value = ReadSizedValue(
        [&](char* buffer, std::size_t size) { return source.Get(name.c_str(), buffer, size); });
    if (!value) {
      if (errno != ENODATA) ok = false;  // gone since the listing: nothing to carry
      continue;
    }
    if (new_file && name == kDosAttribName) {
      if (const std::optional<std::uint32_t> attributes = DecodeDosAttrib(*value)) {
        value = WithDosAttributes(*value, *attributes | kAttrArchive);
      }
    }
    if (Host().set_attr_fd(to_fd, name.c_str(), value->data(), value->size(), 0) != 0) ok = false;
  }
  return ok;
}

// Owner and group, then the permission bits: a change of owner clears set-user-id and
// set-group-id, and a mode without write permission would stop an ordinary user's later
// changes. False when the destination does not end up with them. to is the destination's
// fstat from before the change (its owner and group, which nothing since has changed).
bool copy_owner_and_mode(const struct stat& from, int to_fd, const struct stat& to) {
  bool ok = true;
  if ((to.st_uid != from.st_uid || to.st_gid != from.st_gid) &&
      Host().change_owner_fd(to_fd, from.st_uid, from.st_gid) != 0) {
    ok = false;
  }
  if (Host().change_mode_fd(to_fd, from.st_mode & 07777) != 0) ok = false;
  return ok;
}

// True when the opened file is read-only, hidden or system for DOS. Such a file is never
// erased, so it is never replaced; and a copy that took those attributes could not be erased
// either, should the rewrite be abandoned.
bool is_protected(const std::string& host_path, int fd, const struct stat& info) {
  const std::size_t slash = host_path.rfind('/');
  const bool dot_name = host_path.compare(slash + 1, 1, ".") == 0;
  const std::optional<std::uint8_t> dos = ReadDosAttribOf(fd, info);
  return (info.st_mode & S_IWUSR) == 0 || dot_name ||
         (dos && (*dos & (kAttrReadOnly | kAttrHidden | kAttrSystem)) != 0);
}

// Opened beneath the drive's root, the last component not followed.
int open_no_follow(const std::optional<std::string>& host_path, int flags) {
  if (!host_path) return -1;
  return OpenBeneath(*host_path, flags | O_NOFOLLOW | O_NONBLOCK);
}

// The traits of the original open on original.fd (its host path original_path) given to the
// copy.
bool copy_replaced_traits(const Source& original, const std::optional<std::string>& original_path,
                          std::string_view copy_dos_path) {
  const std::optional<std::string> copy_path = HostPathOf(copy_dos_path);
  const int copy_fd = open_no_follow(copy_path, O_RDONLY);
  bool ok = original.fd >= 0 && original_path && copy_fd >= 0;
  struct stat from {};
  struct stat to {};
  ok = ok && Host().stat_fd(original.fd, &from) == 0 && Host().stat_fd(copy_fd, &to) == 0 &&
       S_ISREG(from.st_mode) && S_ISREG(to.st_mode) &&
       (from.st_dev != to.st_dev || from.st_ino != to.st_ino) &&
       !is_protected(*original_path, original.fd, from);
  // The attributes before the mode: the copy's own may not be writable after it.
  ok = ok && copy_attributes(original, copy_fd, true) && copy_owner_and_mode(from, copy_fd, to);
  if (copy_fd >= 0) LayerCache().AttributesChanged(*copy_path, to);
  if (copy_fd >= 0) Host().close(copy_fd);
  return ok;
}

}  // namespace

bool CopyReplacedFileTraits(std::string_view original_dos_path, std::string_view copy_dos_path) {
  // Both are worked on opened, so that a link swapped in for either cannot redirect a change.
  Source original;
  const std::optional<std::string> original_path = HostPathOf(original_dos_path);
  original.fd = open_no_follow(original_path, O_RDONLY);
  const bool ok = copy_replaced_traits(original, original_path, copy_dos_path);
  if (original.fd >= 0) Host().close(original.fd);
  return ok;
}

bool CopyReplacedFileTraits(const DosFile& original, std::string_view copy_dos_path) {
  Source held;
  held.fd = HostDescriptorOf(original);
  return copy_replaced_traits(held, HostPathOf(original.Path()), copy_dos_path);
}

bool CopyDirectoryTraits(std::string_view from_dos_dir, std::string_view to_dos_dir) {
  Source from_dir;
  const std::optional<std::string> from_path = HostPathOf(from_dos_dir);
  if (!from_path) return false;
  from_dir.host_path = *from_path;
  struct stat from {};
  if (Host().stat_at(AT_FDCWD, from_path->c_str(), &from, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(from.st_mode)) {
    return false;
  }

  const std::optional<std::string> to_path = HostPathOf(to_dos_dir);
  const int to_fd = open_no_follow(to_path, O_RDONLY | O_DIRECTORY);
  if (to_fd < 0) return false;
  bool ok = copy_attributes(from_dir, to_fd, false);
  struct stat to {};
  if (Host().stat_fd(to_fd, &to) != 0 || !copy_owner_and_mode(from, to_fd, to)) ok = false;
  LayerCache().AttributesChanged(*to_path, to);
  Host().close(to_fd);
  return ok;
}

}  // namespace boxmend::filesys
