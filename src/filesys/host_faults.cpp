/*
 * Puts a table of planned calls in front of the real ones, so that chosen host calls fail with a
 * given errno or run a hook first. Constructing a FaultPlan stores the faults and swaps the table;
 * from then on each entry goes through Planned, which asks Hit whether the call matches a fault
 * and then either fails or makes the real call. Counts live in one process-wide plan shared by all
 * threads, and destroying the FaultPlan brings the real calls back.
 */
#include "filesys/host_faults.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>
#include <utility>

namespace boxmend::filesys {
namespace {

// counted rises with each call that matches the kind and pattern, hits only with those that also
// fall in the fault's nth and times window.
struct PlannedFault {
  HostFault fault;
  int counted = 0;
  int hits = 0;
};

// The plan in place. Calls of several threads are counted one at a time (lock); a hook runs
// without the lock held, so that it may wait for another thread's call.
struct PlanState {
  // Guards the counters below. The list itself is filled before the table is swapped and keeps its
  // size afterwards.
  std::mutex lock;
  std::vector<PlannedFault> faults;
};

// Holds a value only while a FaultPlan lives. There is one for the process, so plans must not be
// nested: a second would replace the faults of the first.
std::optional<PlanState> plan;
// Whether one of the plan's hooks is running in this thread.
thread_local bool in_hook = false;

// The host path of a descriptor as the kernel names it now; empty when it cannot be told.
std::string PathOfFd(int fd) {
  char target[PATH_MAX];
  // AT_FDCWD is no real descriptor and has no entry under fd, so the working directory's own link
  // stands in for it. Descriptor 7 becomes /proc/self/fd/7.
  const std::string link =
      fd == AT_FDCWD ? std::string("/proc/self/cwd") : "/proc/self/fd/" + std::to_string(fd);
  // The system is called directly, not through Host(), so that finding a path neither counts
  // against the plan nor comes back into Hit.
  const ssize_t got = ::readlink(link.c_str(), target, sizeof target);
  // readlink adds no terminating zero, hence the explicit length. For an unlinked file the kernel
  // appends " (deleted)" to the name, which a pattern has to allow for.
  return got > 0 ? std::string(target, static_cast<std::size_t>(got)) : std::string();
}

// An empty or null path means the descriptor itself, as with AT_EMPTY_PATH. Otherwise the text is
// joined without resolving links or "..": with dir_fd on /srv/mail, "a/b" gives /srv/mail/a/b.
std::string PathAt(int dir_fd, const char* path) {
  if (path == nullptr || *path == '\0') return PathOfFd(dir_fd);
  if (*path == '/') return path;
  return PathOfFd(dir_fd) + "/" + path;
}

// With no fnmatch flags set, * crosses slashes, so "*.dat" matches /srv/mail/x.dat. An empty
// pattern matches any call of the kind.
bool Matches(const HostFault& fault, const std::string& path) {
  return fault.path_pattern.empty() || ::fnmatch(fault.path_pattern.c_str(), path.c_str(), 0) == 0;
}

// Counts the call against the plan and runs the hooks of the faults it hits; answers the
// errno it is to fail with (0: make it). paths gives the one or two host paths of the call,
// asked only when a fault of the kind has a pattern.
template <typename Paths>
int Hit(HostCall call, Paths&& paths) {
  // Host calls made by a hook go straight to the real ones, uncounted. Otherwise a hook that opens
  // a file on an open fault could trigger itself without end.
  if (!plan || in_hook) return 0;
  // Looking up a path or running a hook may change errno. Callers such as a readdir loop set it to
  // 0 beforehand to tell the end from an error, so it is put back below.
  const int saved_errno = errno;
  std::optional<std::pair<std::string, std::string>> named;
  int error = 0;
  // Pointers into plan->faults outlive the lock; they stay valid because the vector does not grow
  // once the plan is in place.
  std::vector<const HostFault*> hooks;
  {
    const std::lock_guard<std::mutex> lock(plan->lock);
    for (PlannedFault& planned : plan->faults) {
      const HostFault& fault = planned.fault;
      if (fault.call != call) continue;
      // Named at most once per call, however many faults carry a pattern, since each lookup may
      // cost a readlink.
      if (!fault.path_pattern.empty() && !named) named = paths();
      // A call with two paths matches if either one does. An empty second path means the call has
      // just one and is not tried against the pattern.
      if (!fault.path_pattern.empty() && !Matches(fault, named->first) &&
          (named->second.empty() || !Matches(fault, named->second))) {
        continue;
      }
      ++planned.counted;
      // Counting starts at 1. With nth 3 and times 2, calls 1 and 2 pass, 3 and 4 hit, and 5
      // passes because 5 >= 3 + 2. With times 0, every matching call from the third on hits.
      if (planned.counted < fault.nth) continue;
      if (fault.times != 0 && planned.counted >= fault.nth + fault.times) continue;
      ++planned.hits;
      if (fault.before) hooks.push_back(&fault);
      // The first fault in plan order with a nonzero errno decides the failure. Later faults are
      // still counted and their hooks still run.
      if (error == 0) error = fault.error;
    }
  }
  for (const HostFault* fault : hooks) {
    in_hook = true;
    // The hook gets the first path, such as the source of a rename. It gets an empty string when
    // no fault of this kind has a pattern, as no path was looked up then.
    fault->before(named ? named->first : std::string());
    in_hook = false;
  }
  errno = saved_errno;
  return error;
}

// Owns a copy of the text, taken before the call is made.
auto One(std::string path) {
  return [path = std::move(path)] { return std::make_pair(path, std::string()); };
}

// Captures the pointer, not the text, so the result must be used while the caller's path is alive.
// The lookup waits until Hit asks for it.
auto OneAt(int dir_fd, const char* path) {
  return [=] { return std::make_pair(PathAt(dir_fd, path), std::string()); };
}

auto OfFd(int fd) {
  return [=] { return std::make_pair(PathOfFd(fd), std::string()); };
}

// The wrappers must not use Host() here: with a plan in place it answers kPlanned, and each call
// would enter itself again.
const HostCalls& Real() { return RealHostCalls(); }

// A planned call: asks the plan, then fails with its errno or makes the real call.
template <typename Paths, typename Failed, typename Call>
auto Planned(HostCall kind, Paths&& paths, Failed failed, Call&& call) -> decltype(call()) {
  // errno is set after Hit has restored the old value. On a planned failure the real call is not
  // made at all, so it has no side effect; failed (-1 or nullptr) is cast to the call's own return
  // type.
  if (const int error = Hit(kind, paths)) {
    errno = error;
    return static_cast<decltype(call())>(failed);
  }
  return call();
}

int OpenAt(int dir_fd, const char* path, int flags, mode_t mode) {
  return Planned(HostCall::kOpen, OneAt(dir_fd, path), -1,
                 [&] { return Real().open_at(dir_fd, path, flags, mode); });
}

// Shares its count with open_at and duplicate: after one open of each sort, the next is the third
// kOpen call.
int OpenBeneath(int dir_fd, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
  return Planned(HostCall::kOpen, OneAt(dir_fd, path), -1,
                 [&] { return Real().open_beneath(dir_fd, path, flags, mode, resolve); });
}

ssize_t ReadAt(int fd, void* buffer, std::size_t count, off_t offset) {
  return Planned(HostCall::kRead, OfFd(fd), -1,
                 [&] { return Real().read_at(fd, buffer, count, offset); });
}

ssize_t Read(int fd, void* buffer, std::size_t count) {
  return Planned(HostCall::kRead, OfFd(fd), -1, [&] { return Real().read(fd, buffer, count); });
}

// Counted as a read, so a seek between two reads moves the nth of a kRead fault by one.
off_t Seek(int fd, off_t offset, int whence) {
  return Planned(HostCall::kRead, OfFd(fd), -1,
                 [&] { return Real().seek(fd, offset, whence); });
}

ssize_t WriteAt(int fd, const void* bytes, std::size_t count, off_t offset) {
  return Planned(HostCall::kWrite, OfFd(fd), -1,
                 [&] { return Real().write_at(fd, bytes, count, offset); });
}

ssize_t Write(int fd, const void* bytes, std::size_t count) {
  return Planned(HostCall::kWrite, OfFd(fd), -1,
                 [&] { return Real().write(fd, bytes, count); });
}

// Only the destination is matched. A pattern naming the source file does not hit a copy from it.
ssize_t CopyRange(int from_fd, off_t* from_offset, int to_fd, off_t* to_offset, std::size_t count) {
  return Planned(HostCall::kWrite, OfFd(to_fd), -1,
                 [&] { return Real().copy_range(from_fd, from_offset, to_fd, to_offset, count); });
}

int Sync(int fd) {
  return Planned(HostCall::kSync, OfFd(fd), -1,
                 [&] { return Real().sync(fd); });
}

int WriteBack(int fd, unsigned flags) {
  return Planned(HostCall::kWriteBack, OfFd(fd), -1,
                 [&] { return Real().write_back(fd, flags); });
}

int Truncate(int fd, off_t length) {
  return Planned(HostCall::kTruncate, OfFd(fd), -1,
                 [&] { return Real().truncate(fd, length); });
}

// When the plan fails it, the real close does not run and the descriptor stays open.
int Close(int fd) {
  return Planned(HostCall::kClose, OfFd(fd), -1,
                 [&] { return Real().close(fd); });
}

int Duplicate(int fd) {
  return Planned(HostCall::kOpen, OfFd(fd), -1, [&] { return Real().duplicate(fd); });
}

// Both paths of a call that names two.
auto TwoAt(int from_dir, const char* from, int to_dir, const char* to) {
  // Both paths are formed before the call, so for a rename they are the names as asked for, and a
  // pattern may name either end.
  return [=] { return std::make_pair(PathAt(from_dir, from), PathAt(to_dir, to)); };
}

int RenameAt(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  return Planned(HostCall::kRename, TwoAt(from_dir, from, to_dir, to), -1,
                 [&] { return Real().rename_at(from_dir, from, to_dir, to, flags); });
}

int LinkAt(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return Planned(HostCall::kLink, TwoAt(from_dir, from, to_dir, to), -1,
                 [&] { return Real().link_at(from_dir, from, to_dir, to, flags); });
}

int UnlinkAt(int dir_fd, const char* name, int flags) {
  return Planned(HostCall::kUnlink, OneAt(dir_fd, name), -1,
                 [&] { return Real().unlink_at(dir_fd, name, flags); });
}

int MakeDirAt(int dir_fd, const char* name, mode_t mode) {
  return Planned(HostCall::kMakeDir, OneAt(dir_fd, name), -1,
                 [&] { return Real().make_dir_at(dir_fd, name, mode); });
}

// The path is copied before mkdtemp fills it in, so patterns and hooks see the trailing XXXXXX,
// not the final name.
char* MakeTempDir(char* name_template) {
  return Planned(HostCall::kMakeDir, One(name_template), nullptr,
                 [&] { return Real().make_temp_dir(name_template); });
}

int StatAt(int dir_fd, const char* path, struct stat* info, int flags) {
  return Planned(HostCall::kStat, OneAt(dir_fd, path), -1,
                 [&] { return Real().stat_at(dir_fd, path, info, flags); });
}

int StatExtendedAt(int dir_fd, const char* path, int flags, unsigned mask, struct statx* info) {
  return Planned(HostCall::kStat, OneAt(dir_fd, path), -1,
                 [&] { return Real().stat_extended_at(dir_fd, path, flags, mask, info); });
}

int StatFd(int fd, struct stat* info) {
  return Planned(HostCall::kStat, OfFd(fd), -1,
                 [&] { return Real().stat_fd(fd, info); });
}

// The path is matched as given. Unlike the dir_fd calls, a relative one is not joined to the
// working directory, so a pattern with a leading /srv would miss it.
int FileSystemOf(const char* path, struct statvfs* info) {
  return Planned(HostCall::kStat, One(path), -1,
                 [&] { return Real().file_system_of(path, info); });
}

int FileSystemOfFd(int fd, struct statvfs* info) {
  return Planned(HostCall::kStat, OfFd(fd), -1,
                 [&] { return Real().file_system_of_fd(fd, info); });
}

int FileSystemType(const char* path, struct statfs* info) {
  return Planned(HostCall::kStat, One(path), -1,
                 [&] { return Real().file_system_type(path, info); });
}

int AccessAt(int dir_fd, const char* path, int mode, int flags) {
  return Planned(HostCall::kStat, OneAt(dir_fd, path), -1,
                 [&] { return Real().access_at(dir_fd, path, mode, flags); });
}

DIR* OpenDirStream(int fd) {
  return Planned(HostCall::kListDir, OfFd(fd), nullptr,
                 [&] { return Real().open_dir_stream(fd); });
}

// A planned failure gives null with errno set, which a caller can tell from the end of the
// directory, where null comes with errno unchanged.
struct dirent* ReadDir(DIR* dir) {
  return Planned(HostCall::kListDir, OfFd(::dirfd(dir)), nullptr,
                 [&] { return Real().read_dir(dir); });
}

// rewinddir(3) cannot fail; a hit runs the hook and the call is made.
void RewindDir(DIR* dir) {
  // The fault's errno is dropped here, yet the call still adds to counted and hits.
  Hit(HostCall::kListDir, OfFd(::dirfd(dir)));
  Real().rewind_dir(dir);
}

// The descriptor is taken from the stream before the close, while the stream is still valid.
int CloseDir(DIR* dir) {
  return Planned(HostCall::kClose, OfFd(::dirfd(dir)), -1,
                 [&] { return Real().close_dir(dir); });
}

ssize_t GetAttr(const char* path, const char* name, void* value, std::size_t size) {
  return Planned(HostCall::kGetAttr, One(path), -1,
                 [&] { return Real().get_attr(path, name, value, size); });
}

ssize_t GetAttrFd(int fd, const char* name, void* value, std::size_t size) {
  return Planned(HostCall::kGetAttr, OfFd(fd), -1,
                 [&] { return Real().get_attr_fd(fd, name, value, size); });
}

ssize_t ListAttrs(const char* path, char* names, std::size_t size) {
  return Planned(HostCall::kGetAttr, One(path), -1,
                 [&] { return Real().list_attrs(path, names, size); });
}

ssize_t ListAttrsFd(int fd, char* names, std::size_t size) {
  return Planned(HostCall::kGetAttr, OfFd(fd), -1,
                 [&] { return Real().list_attrs_fd(fd, names, size); });
}

int SetAttrFd(int fd, const char* name, const void* value, std::size_t size, int flags) {
  return Planned(HostCall::kSetAttr, OfFd(fd), -1,
                 [&] { return Real().set_attr_fd(fd, name, value, size, flags); });
}

int RemoveAttrFd(int fd, const char* name) {
  return Planned(HostCall::kSetAttr, OfFd(fd), -1,
                 [&] { return Real().remove_attr_fd(fd, name); });
}

int ChangeOwnerFd(int fd, uid_t owner, gid_t group) {
  return Planned(HostCall::kOwner, OfFd(fd), -1,
                 [&] { return Real().change_owner_fd(fd, owner, group); });
}

int ChangeModeFd(int fd, mode_t mode) {
  return Planned(HostCall::kOwner, OfFd(fd), -1,
                 [&] { return Real().change_mode_fd(fd, mode); });
}

ssize_t ReadLinkAt(int dir_fd, const char* path, char* target, std::size_t size) {
  return Planned(HostCall::kReadLink, OneAt(dir_fd, path), -1,
                 [&] { return Real().read_link_at(dir_fd, path, target, size); });
}

int LockFd(int fd, int operation) {
  return Planned(HostCall::kLock, OfFd(fd), -1,
                 [&] { return Real().lock_fd(fd, operation); });
}

// Leases and flock share the kLock count. LeaseSoleNow on a held lease makes two such calls, so in
// a fresh plan nth 2 hits the second, where the lease is taken again.
int ControlFd(int fd, int command, long argument) {
  return Planned(HostCall::kLock, OfFd(fd), -1,
                 [&] { return Real().control_fd(fd, command, argument); });
}

char* RealPath(const char* path, char* resolved) {
  return Planned(HostCall::kPlace, One(path), nullptr,
                 [&] { return Real().real_path(path, resolved); });
}

char* WorkingDirectory(char* buffer, std::size_t size) {
  return Planned(HostCall::kPlace, One(std::string()), nullptr,
                 [&] { return Real().working_directory(buffer, size); });
}

int ChangeDir(const char* path) {
  return Planned(HostCall::kPlace, One(path), -1, [&] { return Real().change_dir(path); });
}

// A host call added to HostCalls needs an entry here too, or it is null for as long as a plan is
// in place.
constexpr HostCalls kPlanned = {
    .open_at = OpenAt,
    .open_beneath = OpenBeneath,
    .read_at = ReadAt,
    .read = Read,
    .seek = Seek,
    .write_at = WriteAt,
    .write = Write,
    .copy_range = CopyRange,
    .sync = Sync,
    .write_back = WriteBack,
    .truncate = Truncate,
    .close = Close,
    .duplicate = Duplicate,
    .rename_at = RenameAt,
    .link_at = LinkAt,
    .unlink_at = UnlinkAt,
    .make_dir_at = MakeDirAt,
    .make_temp_dir = MakeTempDir,
    .stat_at = StatAt,
    .stat_extended_at = StatExtendedAt,
    .stat_fd = StatFd,
    .file_system_of = FileSystemOf,
    .file_system_of_fd = FileSystemOfFd,
    .file_system_type = FileSystemType,
    .access_at = AccessAt,
    .open_dir_stream = OpenDirStream,
    .read_dir = ReadDir,
    .rewind_dir = RewindDir,
    .close_dir = CloseDir,
    .get_attr = GetAttr,
    .get_attr_fd = GetAttrFd,
    .list_attrs = ListAttrs,
    .list_attrs_fd = ListAttrsFd,
    .set_attr_fd = SetAttrFd,
    .remove_attr_fd = RemoveAttrFd,
    .change_owner_fd = ChangeOwnerFd,
    .change_mode_fd = ChangeModeFd,
    .read_link_at = ReadLinkAt,
    .lock_fd = LockFd,
    .control_fd = ControlFd,
    .real_path = RealPath,
    .working_directory = WorkingDirectory,
    .change_dir = ChangeDir,
};

}  // namespace

// With nth 2, times 1, EIO and an empty pattern on kSync, the first sync is real, the second fails
// with EIO and the third is real again.
HostFault FailCall(HostCall call, int error, int nth, std::string path_pattern, int times) {
  HostFault fault;
  fault.call = call;
  fault.path_pattern = std::move(path_pattern);
  fault.nth = nth;
  fault.times = times;
  fault.error = error;
  return fault;
}

// Sets neither times nor error, so both keep the defaults of HostFault.
HostFault BeforeCall(HostCall call, std::function<void(const std::string& host_path)> hook,
                     int nth, std::string path_pattern) {
  HostFault fault;
  fault.call = call;
  fault.path_pattern = std::move(path_pattern);
  fault.nth = nth;
  fault.before = std::move(hook);
  return fault;
}

// The plan is filled before the table is swapped, so the first planned call finds it complete.
// Faults keep the order given, which is what the index of Counted and Hits refers to.
FaultPlan::FaultPlan(std::vector<HostFault> faults) {
  plan.emplace();
  for (HostFault& fault : faults) plan->faults.push_back(PlannedFault{std::move(fault), 0, 0});
  UseHostCalls(&kPlanned);
}

// The real calls come back before the plan goes. Other threads must have finished their host calls
// by then, as one still inside Hit would be using the plan.
FaultPlan::~FaultPlan() {
  UseHostCalls(nullptr);
  plan.reset();
}

// Includes matching calls outside the window: with nth 2 and times 1, five matching calls give 5
// here and 1 from Hits. An index past the last fault throws std::out_of_range.
int FaultPlan::Counted(std::size_t index) const {
  const std::lock_guard<std::mutex> lock(plan->lock);
  return plan->faults.at(index).counted;
}

// A hit is recorded even when an earlier fault supplied the errno, so it does not prove that this
// fault's own error was returned.
int FaultPlan::Hits(std::size_t index) const {
  const std::lock_guard<std::mutex> lock(plan->lock);
  return plan->faults.at(index).hits;
}

}  // namespace boxmend::filesys
