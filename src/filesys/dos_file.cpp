#include "filesys/dos_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "base/console.h"
#include "filesys/change_journal.h"
#include "filesys/directory_cache.h"
#include "filesys/dos_attributes.h"
#include "filesys/dos_failure.h"
#include "filesys/dos_names.h"
#include "filesys/dos_paths.h"
#include "filesys/file_lease.h"
#include "filesys/host_calls.h"
#include "filesys/host_entries.h"
#include "filesys/layer_operation.h"
#include "filesys/resolve_beneath.h"

namespace boxmend::filesys {
namespace {

// Line-by-line writers hand over a few dozen bytes at a time; a piece this large or larger
// goes to the file as it is, without passing through the buffer.
constexpr std::size_t kWriteBuffer = 64 * 1024;
// A large copy is sent on its way to the disk every this many bytes, while the rest is still
// being made, so that the flush before the original goes finds little left to write.
constexpr std::uint64_t kWritebackEvery = std::uint64_t{8} << 20;

int ReadError(int host_errno) {
  return host_errno == EIO ? kDosReadFault : DosErrorOf(host_errno);
}

// host_call and host_path: the host call that failed and its path, where there was one.
[[noreturn]] void Fail(const char* call, const std::string& dos_path, int dos_error,
                       const char* host_call = "", const std::string& host_path = {}) {
  throw DosFailure(call, dos_path, dos_error, {}, host_call, host_path);
}

// Writes every byte at the end of a file opened O_APPEND: each write lands after whatever
// another writer appended before it, never on top of it.
void WriteAtEnd(int fd, std::string_view bytes, const std::string& dos_path,
                const std::string& host_path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = Host().write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      Fail("write", dos_path, DosErrorOf(errno), "write", host_path);
    }
    if (put == 0) Fail("write", dos_path, kDosDiskFull, "write", host_path);
    done += static_cast<std::size_t>(put);
  }
}

std::int64_t MonotonicNs() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void WriteAt(int fd, std::string_view bytes, std::uint64_t at, const std::string& dos_path,
             const std::string& host_path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = Host().write_at(fd, bytes.data() + done, bytes.size() - done,
                                  static_cast<off_t>(at + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      Fail("write", dos_path, DosErrorOf(errno), "pwrite", host_path);
    }
    if (put == 0) Fail("write", dos_path, kDosDiskFull, "pwrite", host_path);
    done += static_cast<std::size_t>(put);
  }
}

// Opening a device can already do something (a tape rewinds), so anything but a regular
// file is refused before the open: by the lstat the name's lookup took (a link is looked
// through), and an exclusive create can make nothing but a new regular file. The open itself
// does not wait (a FIFO swapped in meanwhile would block an open for reading), the descriptor
// is kept only for a regular file, and the DOS read-only rule is checked on what was really
// opened. O_NONBLOCK stays set: it has no effect on reads and writes of a regular file.
// The name is opened beneath its drive's root (resolve_beneath.h), so neither a link in the
// file's place nor one on the way to it reaches a file outside the drive: such an open is
// refused as a link out of its drive. A file opened for writing must have one name only:
// changing it in place would change it under its other names too, which may lie outside the
// store. opened gets the fstat of what was opened.
int OpenRegular(const std::string& host_path, const struct stat* looked_up, int flags,
                bool writable, const char* call, const std::string& dos_path,
                struct stat& opened) {
  const bool exclusive = (flags & O_EXCL) != 0;
  struct stat before;
  if (!exclusive && (looked_up == nullptr || !S_ISREG(looked_up->st_mode)) &&
      Host().stat_at(AT_FDCWD, host_path.c_str(), &before, 0) == 0 && !S_ISREG(before.st_mode)) {
    Fail(call, dos_path, kDosAccessDenied, "stat", host_path);
  }
  const bool follows = (flags & O_NOFOLLOW) == 0;
  int fd = OpenBeneath(host_path, flags | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0 && errno == ELOOP && follows) fd = OpenBeneath(host_path, flags | O_NONBLOCK, 0666);
  if (fd < 0) {
    // Another program's lease on the file (a file server's) refuses a non-blocking open; the
    // holder has been told, and the file is in use meanwhile.
    if (errno == EWOULDBLOCK) throw LeaseBroken(call, dos_path, "open", host_path);
    if (errno == EXDEV) {
      throw DosFailure(call, dos_path, kDosAccessDenied, kRefusedLinkOut, "open", host_path);
    }
    int error = DosErrorOf(errno);
    if (errno == ELOOP) error = kDosAccessDenied;  // a link where a file is made
    if (errno == ENOENT && (flags & O_CREAT) != 0) error = kDosPathNotFound;  // parent gone
    Fail(call, dos_path, error, "open", host_path);
  }
  struct stat info;
  int error = kDosOk;
  const char* refusal = "";
  const char* host_call = "open";
  if (Host().stat_fd(fd, &info) != 0) {
    error = DosErrorOf(errno);
    host_call = "fstat";
  } else if (!S_ISREG(info.st_mode)) {
    error = kDosAccessDenied;
  } else if (writable) {
    // A file just made exclusively carries no user.DOSATTRIB: only its mode can make it
    // read-only.
    std::optional<std::uint8_t> dos;
    if (!exclusive) dos = ReadDosAttribOf(fd, info);
    if ((info.st_mode & S_IWUSR) == 0 || (dos && (*dos & kAttrReadOnly) != 0)) {
      error = kDosAccessDenied;
    } else if (info.st_nlink > 1) {
      error = kDosAccessDenied;
      refusal = kRefusedLinked;
    }
  }
  if (error != kDosOk) {
    Host().close(fd);
    throw DosFailure(call, dos_path, error, refusal, host_call, host_path);
  }
  opened = info;
  return fd;
}

}  // namespace

DosFile::DosFile(int fd, std::string dos_path, bool writable)
    : fd_(fd), writable_(writable), dos_path_(std::move(dos_path)) {}

DosFile DosFile::Open(std::string_view dos_path, Access access) {
  std::string path(dos_path);
  std::optional<SplitPath> split = SplitDosPath(path);
  if (!split) Fail("open", path, kDosPathNotFound);
  if (split->last.empty() || HasWildcard(split->last)) Fail("open", path, kDosFileNotFound);
  std::optional<HostMatch> match = LookUpHostName(split->host_dir, split->last);
  if (!match) Fail("open", path, kDosFileNotFound, "open", JoinHost(split->host_dir, split->last));
  const bool writable = access != Access::kRead;
  const bool appending = access == Access::kAppend;
  std::string host_path = std::move(match->path);
  struct stat opened;
  const int flags = !writable ? O_RDONLY : appending ? O_RDWR | O_APPEND : O_RDWR;
  int fd = OpenRegular(host_path, &match->info, flags, writable, "open", path, opened);
  DosFile file(fd, path, writable);
  file.appending_ = appending;
  file.host_dir_ = split->host_dir;
  file.host_path_ = std::move(host_path);
  file.opened_ = StampOfStatus(opened);
  file.known_length_ = file.opened_->size_bytes;
  return file;
}

DosFile DosFile::Create(std::string_view dos_path) {
  return CreateBeside(dos_path, {});
}

DosFile DosFile::CreateBeside(std::string_view dos_path, std::string_view mailbox_path) {
  std::string path(dos_path);
  std::optional<SplitPath> split = SplitDosPath(path);
  if (!split || split->last.empty() || HasWildcard(split->last) || !IsDosName(split->last)) {
    Fail("create", path, kDosPathNotFound);
  }
  std::optional<HostMatch> existing;
  {
    // The copy's name and the mailbox's spelling are asked of one snapshot of the directory.
    const LayerOperation snapshot;
    existing = LookUpHostName(split->host_dir, split->last);
    if (!existing && !mailbox_path.empty()) {
      std::optional<SplitPath> mailbox = SplitDosPath(mailbox_path);
      std::optional<std::string> spelled =
          mailbox && !mailbox->last.empty() && !HasWildcard(mailbox->last)
              ? IndexedSpelling(mailbox->host_dir, mailbox->last)
              : std::nullopt;
      if (spelled) split->last = KeptSpelling(*spelled, split->last);
    }
  }
  int fd;
  std::string host_path = JoinHost(split->host_dir, existing ? existing->name : split->last);
  struct stat opened;
  if (existing) {
    // An existing entry is reused as it is spelled; a link is not followed out of the tree.
    fd = OpenRegular(host_path, &existing->info, O_RDWR | O_NOFOLLOW, true, "create", path,
                     opened);
  } else {
    const DirectoryCache::ChangeHold change(LayerCache(), split->host_dir);
    fd = OpenRegular(host_path, nullptr, O_RDWR | O_CREAT | O_EXCL, true, "create", path, opened);
    LayerCache().EntryAdded(split->host_dir, split->last);
    NoteJournalCreated(JoinHost(split->host_dir, split->last));
  }
  // Only an existing file needs emptying: truncating a file just made makes the file
  // system write it back at close for nothing.
  if (existing && Host().truncate(fd, 0) != 0) {
    int error = DosErrorOf(errno);
    Host().close(fd);
    Fail("create", path, error, "ftruncate", host_path);
  }
  DosFile file(fd, path, true);
  file.host_dir_ = split->host_dir;
  file.host_path_ = std::move(host_path);
  return file;
}

DosFile DosFile::OpenOrMakeForAppend(std::string_view dos_path) {
  const std::string path(dos_path);
  for (int attempt = 0;; ++attempt) {
    try {
      return Open(path, Access::kAppend);
    } catch (const DosFailure& failure) {
      if (failure.dos_error != kDosFileNotFound || attempt == 2) throw;
    }
    std::optional<SplitPath> split = SplitDosPath(path);
    if (!split || split->last.empty() || HasWildcard(split->last) || !IsDosName(split->last)) {
      Fail("create", path, kDosPathNotFound);
    }
    std::string host_path = JoinHost(split->host_dir, split->last);
    struct stat opened;
    int fd = -1;
    std::optional<DirectoryCache::ChangeHold> change;
    change.emplace(LayerCache(), split->host_dir);
    try {
      fd = OpenRegular(host_path, nullptr, O_RDWR | O_APPEND | O_CREAT | O_EXCL, true, "create",
                       path, opened);
    } catch (const DosFailure& failure) {
      if (failure.dos_error != kDosFileExists) throw;
      continue;  // made meanwhile: opened as it is
    }
    LayerCache().EntryAdded(split->host_dir, split->last);
    change.reset();
    NoteJournalCreated(host_path);
    DosFile file(fd, path, true);
    file.appending_ = true;
    file.host_dir_ = split->host_dir;
    file.host_path_ = std::move(host_path);
    return file;
  }
}

DosFile::DosFile(DosFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      writable_(other.writable_),
      dos_path_(std::move(other.dos_path_)),
      host_dir_(std::move(other.host_dir_)),
      host_path_(std::move(other.host_path_)),
      position_(other.position_),
      pending_(std::move(other.pending_)),
      pending_at_(other.pending_at_),
      unsent_(other.unsent_),
      opened_(other.opened_),
      known_length_(other.known_length_),
      appending_(other.appending_),
      leased_(std::exchange(other.leased_, false)),
      lease_watched_(std::exchange(other.lease_watched_, false)),
      lease_broken_(std::exchange(other.lease_broken_, false)),
      lease_checked_ns_(other.lease_checked_ns_) {
  other.pending_.clear();
}

DosFile& DosFile::operator=(DosFile&& other) noexcept {
  if (this != &other) {
    try {
      if (IsOpen()) Close();
    } catch (const DosFailure&) {
      // A move must not throw; the failure of the file given up is lost with it.
    }
    fd_ = std::exchange(other.fd_, -1);
    writable_ = other.writable_;
    dos_path_ = std::move(other.dos_path_);
    host_dir_ = std::move(other.host_dir_);
    host_path_ = std::move(other.host_path_);
    position_ = other.position_;
    pending_ = std::move(other.pending_);
    other.pending_.clear();
    pending_at_ = other.pending_at_;
    unsent_ = other.unsent_;
    opened_ = other.opened_;
    known_length_ = other.known_length_;
    appending_ = other.appending_;
    leased_ = std::exchange(other.leased_, false);
    lease_watched_ = std::exchange(other.lease_watched_, false);
    lease_broken_ = std::exchange(other.lease_broken_, false);
    lease_checked_ns_ = other.lease_checked_ns_;
  }
  return *this;
}

DosFile::~DosFile() {
  if (!IsOpen()) return;
  try {
    Flush();
  } catch (const DosFailure&) {
    // Closing while unwinding from another failure: the caller already knows.
  }
  Host().close(fd_);
}

std::size_t DosFile::Read(char* buffer, std::size_t count) {
  const std::size_t done = ReadAt(position_, buffer, count);
  position_ += done;
  return done;
}

std::size_t DosFile::ReadAt(std::uint64_t at, char* buffer, std::size_t count) {
  if (!IsOpen()) Fail("read", dos_path_, kDosInvalidHandle);
  CheckLease();
  known_length_.reset();
  Flush();
  std::size_t done = 0;
  while (done < count) {
    ssize_t got = Host().read_at(fd_, buffer + done, count - done, static_cast<off_t>(at + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      Fail("read", dos_path_, ReadError(errno), "pread", host_path_);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

void DosFile::Write(std::string_view bytes) {
  if (!IsOpen()) Fail("write", dos_path_, kDosInvalidHandle);
  if (!writable_) Fail("write", dos_path_, kDosAccessDenied);
  CheckLease();
  known_length_.reset();
  if (bytes.empty()) {
    // DOS: a write of zero bytes sets the file's length to the position.
    Flush();
    if (Host().truncate(fd_, static_cast<off_t>(position_)) != 0) {
      Fail("write", dos_path_, DosErrorOf(errno), "ftruncate", host_path_);
    }
    return;
  }
  if (!appending_ && !pending_.empty() && pending_at_ + pending_.size() != position_) Flush();
  if (bytes.size() >= kWriteBuffer) {
    Flush();
    if (appending_) {
      WriteAtEnd(fd_, bytes, dos_path_, host_path_);
    } else {
      WriteAt(fd_, bytes, position_, dos_path_, host_path_);
    }
    position_ += bytes.size();
    NoteWritten(bytes.size());
    return;
  }
  if (pending_.empty()) pending_at_ = position_;
  pending_.append(bytes);
  position_ += bytes.size();
  if (pending_.size() >= kWriteBuffer) Flush();
}

void DosFile::Seek(std::uint64_t position) {
  if (!IsOpen()) Fail("seek", dos_path_, kDosInvalidHandle);
  known_length_.reset();
  Flush();
  position_ = position;
}

std::uint64_t DosFile::Length() {
  if (!IsOpen()) Fail("seek", dos_path_, kDosInvalidHandle);
  if (known_length_) return *known_length_;
  Flush();
  struct stat info;
  if (Host().stat_fd(fd_, &info) != 0) {
    Fail("seek", dos_path_, DosErrorOf(errno), "fstat", host_path_);
  }
  known_length_ = static_cast<std::uint64_t>(info.st_size);
  return *known_length_;
}

void DosFile::Rewind() {
  Seek(0);
  Length();
}

void DosFile::Flush() {
  if (pending_.empty()) return;
  // Whatever happens, these bytes are handed over once: a failed write is reported, not
  // repeated by the destructor. The buffer keeps its room for the next bytes.
  try {
    if (appending_) {
      WriteAtEnd(fd_, pending_, dos_path_, host_path_);
    } else {
      WriteAt(fd_, pending_, pending_at_, dos_path_, host_path_);
    }
  } catch (const DosFailure&) {
    pending_.clear();
    throw;
  }
  NoteWritten(pending_.size());
  pending_.clear();
}

void DosFile::NoteWritten(std::size_t count) {
  unsent_ += count;
  if (unsent_ < kWritebackEvery) return;
  unsent_ = 0;
  // Only starts the writing of what is dirty and does not wait for it; a failure shows at
  // the flush to the disk, which is what counts.
  (void)Host().write_back(fd_, SYNC_FILE_RANGE_WRITE);
}

void DosFile::Sync() {
  if (!IsOpen()) Fail("write", dos_path_, kDosInvalidHandle);
  Flush();
  if (Host().sync(fd_) != 0) Fail("write", dos_path_, DosErrorOf(errno), "fsync", host_path_);
  // The directory entry must be on the disk too, or a new file can vanish after a crash.
  int dir = OpenBeneath(host_dir_, O_RDONLY | O_DIRECTORY);
  if (dir < 0) Fail("write", dos_path_, DosErrorOf(errno), "open", host_dir_);
  int status = Host().sync(dir);
  int sync_error = errno;
  Host().close(dir);
  if (status != 0 && sync_error != EINVAL) {
    Fail("write", dos_path_, DosErrorOf(sync_error), "fsync", host_dir_);
  }
}

void DosFile::Close() {
  if (!IsOpen()) return;
  int fd = fd_;
  try {
    Flush();
  } catch (const DosFailure&) {
    fd_ = -1;
    Host().close(fd);
    throw;
  }
  fd_ = -1;
  if (Host().close(fd) != 0 && errno != EINTR)
    Fail("close", dos_path_, DosErrorOf(errno), "close", host_path_);
}

LeaseTake DosFile::TakeLease() {
  if (!IsOpen()) Fail("lease", dos_path_, kDosInvalidHandle);
  const LeaseTake take = TakeWriteLease(fd_);
  // What another writer did before the lease counts: the length is asked anew.
  known_length_.reset();
  if (take == LeaseTake::kUnavailable) {
    // The change goes on as without leases: only what a writer changes in the file tells.
    const std::string drive = dos_path_.size() >= 2 && dos_path_[1] == ':'
                                  ? " on drive " + dos_path_.substr(0, 2)
                                  : std::string();
    base::PrintLineOnce("file leases", "* Warning: file leases are not available" + drive +
                                           "; a mailbox open in another program is seen only "
                                           "by what it writes.");
  }
  leased_ = take == LeaseTake::kTaken;
  lease_watched_ = leased_;
  lease_broken_ = false;
  lease_checked_ns_ = MonotonicNs();
  return take;
}

LeaseState DosFile::Lease() const {
  return leased_ && IsOpen() ? LeaseStateOf(fd_) : LeaseState::kGone;
}

bool DosFile::LeaseSole() const { return leased_ && IsOpen() && LeaseSoleNow(fd_); }

void DosFile::ReleaseLease() {
  if (!leased_) return;
  Flush();
  ReleaseWriteLease(fd_);
  leased_ = false;
  lease_watched_ = false;
}

bool DosFile::AwaitOthersClosed() {
  ReleaseLease();
  for (int waited = 0; waited < kLateWriterWaitMs; ++waited) {
    if (TakeLease() == LeaseTake::kTaken) {
      lease_watched_ = false;
      return true;
    }
    ::usleep(1000);
  }
  return false;
}

void DosFile::CheckLease() {
  if (!lease_watched_) return;
  if (!lease_broken_) {
    const std::int64_t now = MonotonicNs();
    if (now - lease_checked_ns_ < kLeaseCheckEvery) return;
    lease_checked_ns_ = now;
    lease_broken_ = LeaseStateOf(fd_) != LeaseState::kHeld;
  }
  if (lease_broken_) throw LeaseBroken("lease", dos_path_, "fcntl", host_path_);
}

int HostDescriptorOf(const DosFile& file) { return file.fd_; }

void LetWritesFailAtSizeLimit() {
  ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace boxmend::filesys
