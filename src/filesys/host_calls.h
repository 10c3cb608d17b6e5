// The one seam under the DOS layer: every host call that the layer makes on files and
// directories goes through this table, and nothing in the layer calls the host otherwise.
// The table holds the real calls; a test may put a fault plan in front of them
// (host_faults.h), which fails or delays a chosen call in-process. The program itself never
// changes the table, so outside tests a host call costs one indirect call more.
//
// Each entry has the arguments, answer and errno of the host call it stands for.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace boxmend::filesys {

// The kinds of host call, as a fault plan names them: one kind may stand for several
// entries of the table (kOpen for both opens, kWrite for both writes, kStat for every
// status query).
enum class HostCall : std::uint8_t {
  kOpen,       // open_at, open_beneath, duplicate
  kRead,       // read_at, read, seek
  kWrite,      // write_at, write, copy_range
  kSync,       // sync
  kWriteBack,  // write_back
  kTruncate,   // truncate
  kClose,      // close, close_dir
  kRename,     // rename_at
  kLink,       // link_at
  kUnlink,     // unlink_at (files and directories)
  kMakeDir,    // make_dir_at, make_temp_dir
  kStat,       // stat_at, stat_extended_at, stat_fd, file_system_of, file_system_of_fd,
               // file_system_type, access_at
  kListDir,    // open_dir_stream, read_dir, rewind_dir
  kGetAttr,    // get_attr, get_attr_fd, list_attrs, list_attrs_fd
  kSetAttr,    // set_attr_fd, remove_attr_fd
  kOwner,      // change_owner_fd, change_mode_fd
  kReadLink,   // read_link_at
  kLock,       // lock_fd, control_fd
  kPlace,      // real_path, working_directory, change_dir
};
inline constexpr int kHostCallKinds = static_cast<int>(HostCall::kPlace) + 1;

struct HostCalls {
  int (*open_at)(int dir_fd, const char* path, int flags, mode_t mode);
  // openat2(2) with these flags, mode and RESOLVE_* bits.
  int (*open_beneath)(int dir_fd, const char* path, int flags, mode_t mode,
                      std::uint64_t resolve);
  ssize_t (*read_at)(int fd, void* buffer, std::size_t count, off_t offset);
  ssize_t (*read)(int fd, void* buffer, std::size_t count);
  off_t (*seek)(int fd, off_t offset, int whence);
  ssize_t (*write_at)(int fd, const void* bytes, std::size_t count, off_t offset);
  ssize_t (*write)(int fd, const void* bytes, std::size_t count);
  // copy_file_range(2) with no flags.
  ssize_t (*copy_range)(int from_fd, off_t* from_offset, int to_fd, off_t* to_offset,
                        std::size_t count);
  int (*sync)(int fd);
  // sync_file_range(2) of the whole file with these flags.
  int (*write_back)(int fd, unsigned flags);
  int (*truncate)(int fd, off_t length);
  int (*close)(int fd);
  int (*duplicate)(int fd);
  int (*rename_at)(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
  int (*link_at)(int from_dir, const char* from, int to_dir, const char* to, int flags);
  int (*unlink_at)(int dir_fd, const char* name, int flags);
  int (*make_dir_at)(int dir_fd, const char* name, mode_t mode);
  // mkdtemp(3): the template's XXXXXX replaced in place.
  char* (*make_temp_dir)(char* name_template);
  int (*stat_at)(int dir_fd, const char* path, struct stat* info, int flags);
  // statx(2): the attributes (immutable, append-only, mount root) and the mount's id too.
  int (*stat_extended_at)(int dir_fd, const char* path, int flags, unsigned mask,
                          struct statx* info);
  int (*stat_fd)(int fd, struct stat* info);
  int (*file_system_of)(const char* path, struct statvfs* info);
  int (*file_system_of_fd)(int fd, struct statvfs* info);
  // statfs(2), for the file system's type.
  int (*file_system_type)(const char* path, struct statfs* info);
  int (*access_at)(int dir_fd, const char* path, int mode, int flags);
  // fdopendir(3), readdir(3) (errno 0 at the end), closedir(3).
  DIR* (*open_dir_stream)(int fd);
  struct dirent* (*read_dir)(DIR* dir);
  void (*rewind_dir)(DIR* dir);
  int (*close_dir)(DIR* dir);
  // lgetxattr(2) (a link's own), fgetxattr(2), llistxattr(2), flistxattr(2), fsetxattr(2).
  ssize_t (*get_attr)(const char* path, const char* name, void* value, std::size_t size);
  ssize_t (*get_attr_fd)(int fd, const char* name, void* value, std::size_t size);
  ssize_t (*list_attrs)(const char* path, char* names, std::size_t size);
  ssize_t (*list_attrs_fd)(int fd, char* names, std::size_t size);
  int (*set_attr_fd)(int fd, const char* name, const void* value, std::size_t size, int flags);
  // fremovexattr(2).
  int (*remove_attr_fd)(int fd, const char* name);
  int (*change_owner_fd)(int fd, uid_t owner, gid_t group);
  int (*change_mode_fd)(int fd, mode_t mode);
  ssize_t (*read_link_at)(int dir_fd, const char* path, char* target, std::size_t size);
  // flock(2), and fcntl(2) with an integer argument.
  int (*lock_fd)(int fd, int operation);
  int (*control_fd)(int fd, int command, long argument);
  // realpath(3), getcwd(3) and chdir(2).
  char* (*real_path)(const char* path, char* resolved);
  char* (*working_directory)(char* buffer, std::size_t size);
  int (*change_dir)(const char* path);
};

// The real calls.
const HostCalls& RealHostCalls();

namespace host_calls_detail {
extern const HostCalls* in_use;
}

// The table the layer calls through: the real one unless a fault plan is in place.
inline const HostCalls& Host() { return *host_calls_detail::in_use; }

// Puts calls in place of the table (nullptr: the real calls again). For host_faults.h only.
void UseHostCalls(const HostCalls* calls);

}  // namespace boxmend::filesys
