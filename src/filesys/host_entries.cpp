#include "filesys/host_entries.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "filesys/directory_cache.h"
#include "filesys/dos_attributes.h"
#include "filesys/host_calls.h"
#include "filesys/resolve_beneath.h"
#include "filesys/sized_value.h"

namespace boxmend::filesys {
namespace {

constexpr const char* kDosAttribName = "user.DOSATTRIB";

// Samba's own value is a few dozen bytes, but another program may keep more after it: the
// value is read whole, whatever its size, so that a read-only mark is never missed.
template <typename SizeCall>
std::optional<std::uint8_t> ReadAttrib(SizeCall&& call) {
  const std::optional<std::string> value = ReadSizedValue(call);
  if (!value || value->empty()) return std::nullopt;
  return ParseDosAttrib(*value);
}

}  // namespace

std::optional<std::uint8_t> ReadDosAttrib(const std::string& host_path, const struct stat& info) {
  return LayerCache().DosAttribOf(info, [&] {
    return ReadAttrib([&](char* buffer, std::size_t size) {
      return Host().get_attr(host_path.c_str(), kDosAttribName, buffer, size);
    });
  });
}

std::optional<std::uint8_t> ReadDosAttribOf(int fd, const struct stat& info) {
  return LayerCache().DosAttribOf(info, [&] {
    return ReadAttrib([&](char* buffer, std::size_t size) {
      return Host().get_attr_fd(fd, kDosAttribName, buffer, size);
    });
  });
}

std::optional<DirEntry> ReadHostEntry(const std::string& host_dir, const std::string& host_name) {
  const std::string path = JoinHost(host_dir, host_name);
  struct stat info;
  if (Host().stat_at(AT_FDCWD, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    // A directory whose whole path is longer than the host takes is still read from
    // its parent: listed, it can be told to be out of reach instead of silently missing.
    if (errno != ENAMETOOLONG) return std::nullopt;
    const BeneathDir dir(host_dir);
    if (dir.fd() < 0) return std::nullopt;
    const int status = Host().stat_at(dir.fd(), host_name.c_str(), &info, AT_SYMLINK_NOFOLLOW);
    // Only a directory: a file there could be neither read nor changed.
    if (status != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  }
  return HostEntryOf(path, host_name, info);
}

std::optional<DirEntry> HostEntryOf(const std::string& path, const std::string& host_name,
                                    const struct stat& info, bool with_dos_attrib) {
  DirEntry entry;
  entry.name = host_name;
  entry.modified = info.st_mtime;
  bool is_link = S_ISLNK(info.st_mode);
  if (S_ISDIR(info.st_mode)) {
    entry.attributes |= kAttrDirectory;
  } else if (S_ISREG(info.st_mode)) {
    entry.size = static_cast<std::uint64_t>(info.st_size);
  } else if (is_link) {
    struct stat target;
    if (Host().stat_at(AT_FDCWD, path.c_str(), &target, 0) == 0 && S_ISREG(target.st_mode)) {
      entry.size = static_cast<std::uint64_t>(target.st_size);
      entry.modified = target.st_mtime;
    }
  } else {
    return std::nullopt;  // FIFOs, sockets and devices are no DOS files
  }
  if ((info.st_mode & S_IWUSR) == 0 && !is_link) entry.attributes |= kAttrReadOnly;
  if (host_name[0] == '.') entry.attributes |= kAttrHidden;
  std::optional<std::uint8_t> dos;
  if (with_dos_attrib) dos = ReadDosAttrib(path, info);
  if (dos) {
    entry.attributes |= static_cast<std::uint8_t>(
        *dos & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive));
  } else if (!S_ISDIR(info.st_mode)) {
    entry.attributes |= kAttrArchive;
  }
  return entry;
}

bool IsHostDirectory(const std::string& host_path) {
  struct stat info;
  return Host().stat_at(AT_FDCWD, host_path.c_str(), &info, 0) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace boxmend::filesys
