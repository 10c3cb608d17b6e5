/*
 * Answers questions about entries named by DOS paths: attributes, date and size, whether a
 * directory or whole tree can be listed, and what identifies an entry on the host. FileInfo fills
 * a record kept per thread, and the small Info functions read their answers back out of that
 * record's text, so they must follow the query on the same thread. The other path queries first
 * turn the DOS path into a host path and then ask the host directly, leaving the record alone.
 * Disk space comes from the drive table, and the open file limit from the process.
 */
#include "filesys/file_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>  // X_OK

#include <cerrno>
#include <climits>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/console.h"
#include "filesys/directory_search.h"
#include "filesys/dos_attributes.h"
#include "filesys/dos_names.h"
#include "filesys/dos_paths.h"
#include "filesys/drives.h"
#include "filesys/host_calls.h"
#include "filesys/resolve_beneath.h"

namespace boxmend::filesys {
namespace {

constexpr char kClearBit = '\xF9';  // the centred dot of code page 437
// An 8.3 name with its dot.
constexpr std::size_t kLongestDosName = 12;

// True when a name of name_bytes in host_dir, made longer by extra_bytes, still fits the
// host's limit for a whole path.
bool FitsHostLimit(const std::string& host_dir, std::size_t extra_bytes, std::size_t name_bytes) {
  // The 1 is the slash before the name, and the strict comparison leaves room for the terminating
  // null. With a PATH_MAX of 4096, a directory of 4000 bytes, 80 extra and a 12-byte name make
  // 4093 and fit; 83 extra make 4096 and do not.
  return host_dir.size() + extra_bytes + 1 + name_bytes < PATH_MAX;
}

// The tree walk of TreeWithinHostLimits. Each directory's subdirectories are gathered and
// its listing closed before going down, so a deep tree holds one descriptor at a time.
bool HostTreeWithinLimits(const std::string& host_dir, std::size_t extra_bytes) {
  if (!FitsHostLimit(host_dir, extra_bytes, kLongestDosName)) return false;
  DIR* dir = OpenDirBeneath(host_dir);
  if (dir == nullptr) return false;
  std::vector<std::string> subdirectories;
  bool fits = true;
  for (;;) {
    // A null from read_dir means either the end or an error, and only errno tells them apart, so
    // it must be cleared before each call.
    errno = 0;
    const struct dirent* entry = Host().read_dir(dir);
    if (entry == nullptr) {
      fits = fits && errno == 0;
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!FitsHostLimit(host_dir, extra_bytes, name.size())) fits = false;
    struct stat info;
    // Links are not followed, so a link back up the tree cannot make the walk endless.
    if (fits && Host().stat_at(::dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(info.st_mode)) {
      subdirectories.push_back(host_dir + "/" + name);
    }
  }
  Host().close_dir(dir);
  for (const std::string& subdirectory : subdirectories) {
    if (!fits) break;
    fits = HostTreeWithinLimits(subdirectory, extra_bytes);
  }
  return fits;
}

// Bit 0 maps to the first character and bit 5 to the last, so attributes 0x21 give R, four dots
// and A.
std::string AttributeText(std::uint8_t attributes) {
  static constexpr char kLetters[] = "RHSVDA";
  std::string text(6, kClearBit);
  for (int bit = 0; bit < 6; ++bit) {
    if ((attributes & (1u << bit)) != 0) text[static_cast<std::size_t>(bit)] = kLetters[bit];
  }
  return text;
}

// value's last two digits (a month or a day of one).
void AppendTwoDigits(std::string& text, int value) {
  // Both digits are written even for small values: 7 gives "07".
  text += static_cast<char>('0' + value / 10 % 10);
  text += static_cast<char>('0' + value % 10);
}

std::string DateText(std::time_t modified) {
  struct tm local = {};
  // The fallback is the first day that DOS dates can express.
  if (::localtime_r(&modified, &local) == nullptr) return "01/01/1980";
  std::string text;
  AppendTwoDigits(text, local.tm_mon + 1);
  text += '/';
  AppendTwoDigits(text, local.tm_mday);
  text += '/';
  text += std::to_string(local.tm_year + 1900);
  return text;
}

}  // namespace

thread_local FileInfoRecord FileInformation;

bool FileInfo(std::string_view path) {
  if (path.size() == 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) return true;
  // Cleared before the search, so a query that finds nothing cannot leave the previous entry's
  // fields behind.
  FileInformation = FileInfoRecord{};
  std::optional<DirEntry> first =
      HasWildcard(path) ? FirstMatch(path, kAttrAllEntries) : EntryOf(path);
  if (!first) return false;
  FileInformation.attributes = AttributeText(first->attributes);
  FileInformation.date = DateText(first->modified);
  // The true size, also past 2 GiB: a negative size would read as an empty mailbox.
  FileInformation.size = std::to_string(first->size);
  return true;
}

bool InfoIsDirectory() {
  // D can stand only at its own place in the text, so a search of the whole string is enough; an
  // empty record answers false.
  return FileInformation.attributes.find('D') != std::string::npos;
}

bool InfoIsReadOnly() { return FileInformation.attributes.starts_with('R'); }

std::uint64_t InfoSize() {
  std::uint64_t size = 0;
  for (char c : FileInformation.size) {
    // Stops at the first character that is not a digit, so an empty size gives 0.
    if (c < '0' || c > '9') break;
    size = size * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return size;
}

std::uint64_t DiskFree(int drive) {
  std::uint64_t free_bytes = DriveFreeBytes(drive);
  base::DebugLine("Drive" + base::NumberText(drive) + " reports at least " +
                    base::GroupedNumber(free_bytes) + " bytes free space.");
  return free_bytes;
}

bool CanListDirectory(std::string_view dos_dir) {
  const std::optional<std::string> host_path = HostPathOf(dos_dir);
  if (!host_path || !FitsHostLimit(*host_path, 0, kLongestDosName)) return false;
  // Opening for reading proves that the names can be listed. Reaching the entries needs search
  // permission as well, which the access check below asks for with the effective user and group.
  const int fd = OpenBeneath(*host_path, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  Host().close(fd);
  return Host().access_at(AT_FDCWD, host_path->c_str(), X_OK, AT_EACCESS) == 0;
}

bool TreeWithinHostLimits(std::string_view dos_dir, std::size_t extra_bytes) {
  const std::optional<std::string> host_path = HostPathOf(dos_dir);
  return host_path && HostTreeWithinLimits(*host_path, extra_bytes);
}

std::optional<FileIdentity> IdentityOf(std::string_view dos_path) {
  const std::optional<std::string> host_path = HostPathOf(dos_path);
  struct stat status {};
  if (!host_path || Host().stat_at(AT_FDCWD, host_path->c_str(), &status, 0) != 0) {
    return std::nullopt;
  }
  // Inode numbers are unique only within one file system, so the device is part of the identity.
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                      static_cast<std::uint64_t>(status.st_ino)};
}

std::uint64_t RaiseOpenFileLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  // A process may raise its soft limit up to the hard one without privilege. If that fails, limit
  // keeps the old values and the answer is what really applies.
  if (limit.rlim_cur < limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur;
}

bool IsSymbolicLink(std::string_view dos_path) {
  const std::optional<std::string> host_path = HostPathOf(dos_path);
  struct stat status {};
  // The link itself must be examined here; a stat that followed it would describe its target and
  // never report a link.
  return host_path &&
         Host().stat_at(AT_FDCWD, host_path->c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(status.st_mode);
}

}  // namespace boxmend::filesys
