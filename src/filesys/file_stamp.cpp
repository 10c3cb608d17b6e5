/*
 * Turns a file's stat into a value that two calls can compare for change. StampOf resolves the DOS
 * path, stats it through the host table and hands the result to StampOfStatus, which a caller
 * already holding a stat can use directly.
 */
#include "filesys/file_stamp.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "filesys/dos_paths.h"
#include "filesys/host_calls.h"

namespace boxmend::filesys {
namespace {

// Seconds are widened before the multiplication so it runs in 64 bits: 2 s and 5 ns give
// 2000000005.
std::int64_t Nanoseconds(const struct timespec& stamp) {
  return static_cast<std::int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
}

}  // namespace

std::optional<FileStamp> StampOf(std::string_view dos_path) {
  const std::optional<std::string> host = HostPathOf(dos_path);
  if (!host) return std::nullopt;
  struct stat info;
  // Any failed stat, a refused one included, ends as nullopt too.
  if (Host().stat_at(AT_FDCWD, host->c_str(), &info, 0) != 0) return std::nullopt;
  return StampOfStatus(info);
}

FileStamp StampOfStatus(const struct stat& info) {
  FileStamp stamp;
  stamp.device = static_cast<std::uint64_t>(info.st_dev);
  stamp.inode = static_cast<std::uint64_t>(info.st_ino);
  stamp.size_bytes = static_cast<std::uint64_t>(info.st_size);
  stamp.modified_ns = Nanoseconds(info.st_mtim);
  stamp.changed_ns = Nanoseconds(info.st_ctim);
  return stamp;
}

}  // namespace boxmend::filesys
