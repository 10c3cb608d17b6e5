/*
 * Fills the table of host calls with the real ones and keeps the pointer that Host() reads on each
 * call. Library functions whose type already fits an entry go in by address; the others get a
 * small wrapper that fixes an argument or gives a variadic call a plain signature. UseHostCalls
 * swaps the whole table by changing that pointer, which has neither lock nor atomic access, so a
 * swap must not run beside another thread's host call.
 */
#include "filesys/host_calls.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>  // renameat2
#include <cstdlib>

namespace boxmend::filesys {
namespace {

// openat is variadic, so its address does not fit the table's type. The mode is passed on every
// call; without O_CREAT or O_TMPFILE it is ignored.
int OpenAt(int dir_fd, const char* path, int flags, mode_t mode) {
  return ::openat(dir_fd, path, flags, mode);
}

// The C library has no wrapper for openat2 yet.
int OpenBeneath(int dir_fd, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
  // Zeroed first, because openat2 refuses values it does not expect, and a stray mode would be
  // one.
  struct open_how how = {};
  // Through unsigned first: a negative int widened directly would set the upper 32 bits, which the
  // kernel rejects as unknown flags.
  how.flags = static_cast<std::uint64_t>(static_cast<unsigned>(flags));
  // The kernel refuses a mode without O_CREAT or O_TMPFILE.
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) how.mode = mode;
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dir_fd, path, &how, sizeof how));
}

// Offset 0 with length 0 means from the start through the end of the file.
int WriteBack(int fd, unsigned flags) { return ::sync_file_range(fd, 0, 0, flags); }

// A null offset makes the kernel use and move that descriptor's own position. The count copied may
// be smaller than asked, so the caller has to loop.
ssize_t CopyRange(int from_fd, off_t* from_offset, int to_fd, off_t* to_offset, std::size_t count) {
  return ::copy_file_range(from_fd, from_offset, to_fd, to_offset, count, 0);
}

int FileSystemType(const char* path, struct statfs* info) {
  return ::statfs(path, info);
}

int ControlFd(int fd, int command, long argument) { return ::fcntl(fd, command, argument); }

int StatFd(int fd, struct stat* info) { return ::fstat(fd, info); }

int StatExtendedAt(int dir_fd, const char* path, int flags, unsigned mask, struct statx* info) {
  return ::statx(dir_fd, path, flags, mask, info);
}

int StatAt(int dir_fd, const char* path, struct stat* info, int flags) {
  return ::fstatat(dir_fd, path, info, flags);
}

int FileSystemOf(const char* path, struct statvfs* info) { return ::statvfs(path, info); }

int FileSystemOfFd(int fd, struct statvfs* info) { return ::fstatvfs(fd, info); }

int AccessAt(int dir_fd, const char* path, int mode, int flags) {
  return ::faccessat(dir_fd, path, mode, flags);
}

int RenameAt(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  return ::renameat2(from_dir, from, to_dir, to, flags);
}

int ChangeOwnerFd(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }

int ChangeModeFd(int fd, mode_t mode) { return ::fchmod(fd, mode); }

char* RealPath(const char* path, char* resolved) { return ::realpath(path, resolved); }

char* WorkingDirectory(char* buffer, std::size_t size) { return ::getcwd(buffer, size); }

// Designated initialisers must follow the order of the fields in HostCalls. An entry left out
// still compiles but is a null pointer, which crashes at its first use.
constexpr HostCalls kReal = {
    .open_at = OpenAt,
    .open_beneath = OpenBeneath,
    .read_at = ::pread,
    .read = ::read,
    .seek = ::lseek,
    .write_at = ::pwrite,
    .write = ::write,
    .copy_range = CopyRange,
    .sync = ::fsync,
    .write_back = WriteBack,
    .truncate = ::ftruncate,
    .close = ::close,
    .duplicate = ::dup,
    .rename_at = RenameAt,
    .link_at = ::linkat,
    .unlink_at = ::unlinkat,
    .make_dir_at = ::mkdirat,
    .make_temp_dir = ::mkdtemp,
    .stat_at = StatAt,
    .stat_extended_at = StatExtendedAt,
    .stat_fd = StatFd,
    .file_system_of = FileSystemOf,
    .file_system_of_fd = FileSystemOfFd,
    .file_system_type = FileSystemType,
    .access_at = AccessAt,
    .open_dir_stream = ::fdopendir,
    .read_dir = ::readdir,
    .rewind_dir = ::rewinddir,
    .close_dir = ::closedir,
    .get_attr = ::lgetxattr,
    .get_attr_fd = ::fgetxattr,
    .list_attrs = ::llistxattr,
    .list_attrs_fd = ::flistxattr,
    .set_attr_fd = ::fsetxattr,
    .remove_attr_fd = ::fremovexattr,
    .change_owner_fd = ChangeOwnerFd,
    .change_mode_fd = ChangeModeFd,
    .read_link_at = ::readlinkat,
    .lock_fd = ::flock,
    .control_fd = ControlFd,
    .real_path = RealPath,
    .working_directory = WorkingDirectory,
    .change_dir = ::chdir,
};

}  // namespace

namespace host_calls_detail {
// Initialised with a constant address, so Host() already works while other files' static objects
// are being constructed.
const HostCalls* in_use = &kReal;
}

// Answers the real table whatever in_use points at, so that a replacement table can pass calls on
// without reaching itself again.
const HostCalls& RealHostCalls() { return kReal; }

void UseHostCalls(const HostCalls* calls) { host_calls_detail::in_use = calls != nullptr ? calls : &kReal; }

}  // namespace boxmend::filesys
