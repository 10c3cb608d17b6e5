#include "filesys/host_entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <utility>
#include <vector>

#include "filesys/dos_attributes.h"
#include "filesys/layer_operation.h"

namespace boxmend::filesys {
namespace {

constexpr const char* kDosAttribName = "user.DOSATTRIB";

// Samba's value is a few dozen bytes; anything far larger is not one of its values.
constexpr ssize_t kLongestDosAttrib = 4096;

template <typename SizeCall>
std::optional<std::uint8_t> ReadAttrib(SizeCall&& call) {
  ssize_t size = call(nullptr, 0);
  if (size <= 0 || size > kLongestDosAttrib) return std::nullopt;
  std::vector<char> value(static_cast<std::size_t>(size));
  size = call(value.data(), value.size());
  if (size <= 0) return std::nullopt;
  return ParseDosAttrib(std::string_view(value.data(), static_cast<std::size_t>(size)));
}

// What user.DOSATTRIB of a file said, by the file's identity, with the change time the file
// had when it was read. Every change of an extended attribute sets the change time to the
// time of that change, so a value read when the change time was already well in the past
// holds for as long as the change time stays the same. A value read while the change time
// was recent (it may be followed by a change within the same clock tick, or within the
// granularity of a file system that keeps whole seconds or two) holds only for the layer
// operation that read it.
struct KnownAttrib {
  struct timespec changed = {};
  std::optional<std::uint8_t> dos;
  bool settled = false;
  std::uint64_t operation = 0;
  std::uint64_t renamed_in = 0;  // the operation that renamed the file since (0: none)
};

constexpr std::size_t kMostKnownAttribs = 4096;
constexpr std::time_t kSettledAfterSeconds = 3;

std::map<std::pair<dev_t, ino_t>, KnownAttrib> known_attribs;

// True when the value known holds for a file whose change time is changed.
bool Holds(const KnownAttrib& known, const struct timespec& changed, std::uint64_t operation) {
  return SameTime(known.changed, changed) &&
         (known.settled || (operation != 0 && known.operation == operation));
}

template <typename SizeCall>
std::optional<std::uint8_t> ReadAttribOnce(const struct stat& info, SizeCall&& call) {
  const std::uint64_t operation = CurrentLayerOperation();
  const auto key = std::make_pair(info.st_dev, info.st_ino);
  auto known = known_attribs.find(key);
  if (known != known_attribs.end()) {
    KnownAttrib& attrib = known->second;
    if (operation != 0 && attrib.renamed_in == operation) {
      // The layer's own rename set the change time; the value is the one it had.
      attrib = KnownAttrib{info.st_ctim, attrib.dos, false, operation, 0};
    }
    if (Holds(attrib, info.st_ctim, operation)) return attrib.dos;
  }
  // Taken before the read: a change after it cannot carry the change time seen.
  struct timespec now = {};
  const bool have_now = ::clock_gettime(CLOCK_REALTIME, &now) == 0;
  KnownAttrib attrib;
  attrib.changed = info.st_ctim;
  attrib.dos = ReadAttrib(std::forward<SizeCall>(call));
  attrib.settled = have_now && info.st_ctim.tv_sec + kSettledAfterSeconds < now.tv_sec;
  attrib.operation = operation;
  if (!attrib.settled && operation == 0) {
    if (known != known_attribs.end()) known_attribs.erase(known);
    return attrib.dos;
  }
  if (known_attribs.size() >= kMostKnownAttribs) known_attribs.clear();
  known_attribs.insert_or_assign(key, attrib);
  return attrib.dos;
}

}  // namespace

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string JoinHost(const std::string& host_dir, std::string_view host_name) {
  std::string path = host_dir;
  if (path.empty() || path.back() != '/') path += '/';
  path.append(host_name);
  return path;
}

std::optional<std::uint8_t> ReadDosAttrib(const std::string& host_path, const struct stat& info) {
  return ReadAttribOnce(info, [&](char* buffer, std::size_t size) {
    return ::lgetxattr(host_path.c_str(), kDosAttribName, buffer, size);
  });
}

std::optional<std::uint8_t> ReadDosAttribOf(int fd, const struct stat& info) {
  return ReadAttribOnce(info, [&](char* buffer, std::size_t size) {
    return ::fgetxattr(fd, kDosAttribName, buffer, size);
  });
}

void NoteRenamedByLayer(const struct stat& info) {
  const std::uint64_t operation = CurrentLayerOperation();
  auto known = known_attribs.find(std::make_pair(info.st_dev, info.st_ino));
  if (known != known_attribs.end() && Holds(known->second, info.st_ctim, operation)) {
    known->second.renamed_in = operation;
  }
}

std::optional<DirEntry> ReadHostEntry(const std::string& host_dir, const std::string& host_name) {
  struct stat info;
  if (::lstat(JoinHost(host_dir, host_name).c_str(), &info) != 0) {
    // A directory whose whole path is longer than the host takes is still looked at from
    // its parent: listed, it can be told to be out of reach instead of silently missing.
    if (errno != ENAMETOOLONG) return std::nullopt;
    const int dir = ::open(host_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::nullopt;
    const int status = ::fstatat(dir, host_name.c_str(), &info, AT_SYMLINK_NOFOLLOW);
    ::close(dir);
    // Only a directory: a file there could be neither read nor changed.
    if (status != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  }
  return HostEntryOf(host_dir, host_name, info);
}

std::optional<DirEntry> HostEntryOf(const std::string& host_dir, const std::string& host_name,
                                    const struct stat& info, bool with_dos_attrib) {
  const std::string path = JoinHost(host_dir, host_name);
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
    if (::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode)) {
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
  return ::stat(host_path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace boxmend::filesys
