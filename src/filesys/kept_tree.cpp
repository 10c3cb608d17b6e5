/*
 * Finds kept runs below the keep directory, lists, counts and copies out their mailboxes, erases
 * runs, and reads and writes each run's restore log. KeptRuns or FindKeptRun gives the KeptRun
 * that the other calls take, and KeptMailboxes gives the KeptMailbox needed for counting, copying
 * and setting a restored file's owner and mode. No state is held here between calls: each one
 * reaches the run anew from the keep directory's descriptor, one component at a time without
 * following links. The host paths carried along serve the failure reports. A run or file may
 * therefore change or go between listing and use, and each call deals with that itself.
 */
#include "filesys/kept_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "filesys/directory_cache.h"
#include "filesys/dos_file.h"
#include "filesys/dos_paths.h"
#include "filesys/host_calls.h"
#include "filesys/kept_mail.h"

namespace boxmend::filesys {
namespace {

constexpr std::size_t kChunk = std::size_t{1} << 20;
// Deeper than any DOS path: a tree deeper than this is no tree of ours.
constexpr int kDeepest = 64;
// Longer than any record of the log (a kept path is a DOS path).
constexpr off_t kLongestLogLine = 8192;
// O_NOFOLLOW matters even after EntryOf has said "directory": if the entry is swapped for a link
// between the stat and the open, the open fails instead of leaving the tree.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Takes the errno value as an argument, so a caller that must close something first can save it
// before the close overwrites it, as Names does.
[[noreturn]] void Fail(int host_errno, const char* host_call, std::string host_path) {
  throw KeepFailure{KeepReasonOf(host_errno), host_call, std::move(host_path)};
}

// A descriptor closed when it goes.
class Fd {
 public:
  // Takes ownership of the descriptor, and accepts the -1 of a failed open, so a call's result can
  // be wrapped at once and tested with get(); errno is still that of the open.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) Host().close(fd_);
  }
  // The source is left at -1, so that only one of the two objects closes the descriptor.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) Host().close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The names in the directory open on fd (which stays open), without "." and "..".
std::vector<std::string> Names(int fd, const std::string& host_path) {
  // A directory stream takes over the descriptor it is given and closes it at the end, so it gets
  // a copy and the caller's fd stays usable for stat_at and open_at.
  const int copy = Host().duplicate(fd);
  if (copy < 0) Fail(errno, "dup", host_path);
  DIR* dir = Host().open_dir_stream(copy);
  if (dir == nullptr) {
    const int error = errno;
    Host().close(copy);
    Fail(error, "fdopendir", host_path);
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, Host().close_dir);
  // A duplicate shares its read position with fd. Without the rewind a second listing of the same
  // descriptor would start at the end and find nothing.
  Host().rewind_dir(dir);
  std::vector<std::string> names;
  for (;;) {
    // read_dir returns null both at the end and on an error; only errno, cleared before each call,
    // tells them apart after the loop.
    errno = 0;
    const dirent* entry = Host().read_dir(dir);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) Fail(errno, "readdir", host_path);
  // The host gives names in no set order. Sorted, runs come oldest start first, because their
  // names begin with a UTC time of fixed width.
  std::sort(names.begin(), names.end());
  return names;
}

// What the entry name of the directory fd is, without following a link; nullopt when gone.
std::optional<struct stat> EntryOf(int fd, const std::string& name) {
  struct stat info;
  // Each failure of the stat gives nullopt, and the callers pass over such an entry.
  if (Host().stat_at(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return info;
}

Fd OpenRun(const KeptRun& run) {
  const int fd = Host().open_at(KeepDirectoryFd(), run.name.c_str(), kDirectoryFlags, 0);
  if (fd < 0) Fail(errno, "openat", run.host_path);
  return Fd(fd);
}

// The file at the relative path below the directory fd, opened for reading, each directory
// on the way opened without following a link.
Fd OpenBelow(int fd, const std::string& host_dir, std::string_view relative) {
  // The loop closes each directory as it moves to the next, so it starts from a copy and leaves
  // the caller's descriptor open.
  Fd dir(Host().duplicate(fd));
  if (dir.get() < 0) Fail(errno, "dup", host_dir);
  std::string path = host_dir;
  for (;;) {
    // "C/MAVO/POP/JOHN.FLD" opens C, MAVO and POP as directories, each from the one before, then
    // JOHN.FLD as the file. With no slash left, substr(0, npos) takes the whole rest.
    const std::size_t slash = relative.find('/');
    const std::string name(relative.substr(0, slash));
    path += "/" + name;
    const bool last = slash == std::string_view::npos;
    // O_NONBLOCK keeps the open from hanging if the last name is a FIFO without a writer. The kind
    // of file is not tested here; CopyKeptMailbox does that on the open descriptor.
    const int next =
        Host().open_at(dir.get(), name.c_str(),
                       last ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC : kDirectoryFlags, 0);
    if (next < 0) Fail(errno, "openat", path);
    if (last) return Fd(next);
    dir = Fd(next);
    relative.remove_prefix(slash + 1);
  }
}

// Adds the plain files below the directory fd (at kept path prefix) to mailboxes.
void CollectFiles(int fd, const std::string& host_dir, const std::string& prefix, int depth,
                  std::vector<KeptMailbox>& mailboxes) {
  // Depth is 1 in a drive's own directory. Anything below level 64 is left out of the list without
  // a failure, whereas EraseBelow reports it as not erased.
  if (depth > kDeepest) return;
  for (const std::string& name : Names(fd, host_dir)) {
    const std::optional<struct stat> info = EntryOf(fd, name);
    if (!info) continue;
    const std::string kept_path = prefix + "/" + name;
    const std::string host_path = host_dir + "/" + name;
    // Only plain files and directories count; links, FIFOs and the like are passed over. The size
    // and owner noted here are what CopyKeptMailbox and GiveRestoredMailboxTraits later go by.
    if (S_ISREG(info->st_mode)) {
      mailboxes.push_back(KeptMailbox{kept_path, DosPathOfKept(kept_path), host_path,
                                      static_cast<std::uint64_t>(info->st_size),
                                      static_cast<std::uint32_t>(info->st_uid),
                                      static_cast<std::uint32_t>(info->st_gid)});
    } else if (S_ISDIR(info->st_mode)) {
      const Fd child(Host().open_at(fd, name.c_str(), kDirectoryFlags, 0));
      if (child.get() < 0) Fail(errno, "openat", host_path);
      CollectFiles(child.get(), host_path, kept_path, depth + 1, mailboxes);
    }
  }
}

// Erases everything in the directory fd, links as links. True when it is empty.
bool EraseBelow(int fd, const std::string& host_dir, int depth) {
  if (depth > kDeepest) return false;
  bool empty = true;
  std::vector<std::string> names;
  try {
    names = Names(fd, host_dir);
  } catch (const KeepFailure&) {
    return false;
  }
  for (const std::string& name : names) {
    const std::optional<struct stat> info = EntryOf(fd, name);
    // Passing over an entry whose stat failed does not hide a leftover: if it is still there,
    // removing the directory that holds it fails, and the caller reports that.
    if (!info) continue;
    if (S_ISDIR(info->st_mode)) {
      const Fd child(Host().open_at(fd, name.c_str(), kDirectoryFlags, 0));
      // The order counts: a directory can be removed only once it is empty, so the removal is
      // tried only after the child was opened and emptied. After a failure the loop goes on and
      // erases what else it can.
      if (child.get() < 0 || !EraseBelow(child.get(), host_dir + "/" + name, depth + 1) ||
          Host().unlink_at(fd, name.c_str(), AT_REMOVEDIR) != 0) {
        empty = false;
      }
    } else if (Host().unlink_at(fd, name.c_str(), 0) != 0) {
      empty = false;
    }
  }
  return empty;
}

// True when the run's tree is ours: its restore log is a plain file, or it holds nothing.
bool IsOurs(int keep, const std::string& name, const std::string& host_path) {
  const Fd run(Host().open_at(keep, name.c_str(), kDirectoryFlags, 0));
  if (run.get() < 0) return false;
  const std::optional<struct stat> log = EntryOf(run.get(), kRestoreLogName);
  // An entry of the log's name that is a link or a directory does not mark a run, whatever else
  // the tree holds.
  if (log) return S_ISREG(log->st_mode);
  try {
    // A run stopped after making its directory but before making the log leaves an empty tree,
    // which holds no mail and may be listed and erased. A tree with other content and no log is
    // not taken as ours.
    return Names(run.get(), host_path).empty();
  } catch (const KeepFailure&) {
    return false;
  }
}

std::string_view StateWord(RestoreRecord::State state) {
  switch (state) {
    case RestoreRecord::State::kPending:
      return "pending";
    case RestoreRecord::State::kDone:
      return "done";
    case RestoreRecord::State::kUndone:
      return "undone";
    case RestoreRecord::State::kNone:
      break;
  }
  return "";
}

// A number of the log; nullopt for anything else.
std::optional<std::uint64_t> LogNumber(std::string_view text) {
  // The greatest 64-bit value, 18446744073709551615, has 20 digits, so longer text is no device or
  // inode number.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// One whole line of the log into records; a line of no known form is passed over.
void ReadLogLine(std::string_view line, std::map<std::string, RestoreRecord>& records) {
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return;
  const std::string_view word = line.substr(0, blank);
  std::string_view rest = line.substr(blank + 1);
  RestoreRecord record;
  if (word == "pending") {
    // For "pending 2049 131 C/MAVO/POP/JOHN.FLD" the rest is "2049 131 C/MAVO/POP/JOHN.FLD": first
    // is 4, second is 8, the numbers are 2049 and 131, and dropping 9 characters leaves the path.
    // The path is whatever follows, so it may hold blanks itself.
    const std::size_t first = rest.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : rest.find(' ', first + 1);
    if (second == std::string_view::npos) return;
    const std::optional<std::uint64_t> device = LogNumber(rest.substr(0, first));
    const std::optional<std::uint64_t> inode = LogNumber(rest.substr(first + 1, second - first - 1));
    if (!device || !inode) return;
    record = {RestoreRecord::State::kPending, *device, *inode};
    rest.remove_prefix(second + 1);
  } else if (word == "done") {
    record.state = RestoreRecord::State::kDone;
  } else if (word == "undone") {
    record.state = RestoreRecord::State::kUndone;
  } else {
    return;
  }
  // A later line replaces an earlier one for the same path, so the map ends with each mailbox's
  // last state: "pending" followed by "done" reads as done.
  if (!rest.empty()) records[std::string(rest)] = record;
}

}  // namespace

std::vector<KeptRun> KeptRuns() {
  const int keep = KeepDirectoryFd();
  if (keep < 0) return {};
  std::vector<KeptRun> runs;
  for (const std::string& name : Names(keep, KeepDirectory())) {
    const std::optional<std::int64_t> started = KeptRunStartOf(name);
    // The name is tested before anything is opened, so other things in the keep directory are left
    // alone.
    if (!started) continue;
    const std::optional<struct stat> info = EntryOf(keep, name);
    if (!info || !S_ISDIR(info->st_mode)) continue;
    const std::string host_path = KeepDirectory() + "/" + name;
    if (!IsOurs(keep, name, host_path)) continue;
    runs.push_back(KeptRun{name, host_path, *started});
  }
  return runs;
}

// The name is only compared with those of KeptRuns, never used to open anything, so a name with
// slashes or "..", or that of a directory that is not ours, finds nothing.
std::optional<KeptRun> FindKeptRun(std::string_view name) {
  for (KeptRun& run : KeptRuns()) {
    if (run.name == name) return std::move(run);
  }
  return std::nullopt;
}

// Throws KeepFailure when a directory cannot be opened or read, rather than giving back the part
// of the list gathered so far.
std::vector<KeptMailbox> KeptMailboxes(const KeptRun& run) {
  const Fd fd = OpenRun(run);
  std::vector<KeptMailbox> mailboxes;
  for (const std::string& name : Names(fd.get(), run.host_path)) {
    // Only the drives' trees hold kept files.
    if (name.size() != 1 || name[0] < 'A' || name[0] > 'Z') continue;
    const std::optional<struct stat> info = EntryOf(fd.get(), name);
    if (!info || !S_ISDIR(info->st_mode)) continue;
    const Fd drive(Host().open_at(fd.get(), name.c_str(), kDirectoryFlags, 0));
    if (drive.get() < 0) Fail(errno, "openat", run.host_path + "/" + name);
    CollectFiles(drive.get(), run.host_path + "/" + name, name, 1, mailboxes);
  }
  return mailboxes;
}

std::uint64_t CountKeptMessages(const KeptRun& run, const KeptMailbox& mailbox) {
  const Fd run_fd = OpenRun(run);
  const Fd fd = OpenBelow(run_fd.get(), run.host_path, mailbox.kept_path);
  std::string buffer(kChunk, '\0');
  constexpr std::string_view kSeparator = "From ";
  // The bytes of a separator that a chunk's end may cut: the tail of the chunk before.
  std::string carried = "\n";
  std::uint64_t count = 0;
  for (;;) {
    const ssize_t got = Host().read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Fail(errno, "read", mailbox.host_path);
    if (got == 0) break;
    const std::string text = carried + buffer.substr(0, static_cast<std::size_t>(got));
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
      if (text.compare(at + 1, kSeparator.size(), kSeparator) == 0) ++count;
      // A separator cut by the chunk's end is counted with the next chunk.
      if (text.size() - at - 1 < kSeparator.size()) break;
    }
    // A last LF with fewer than five bytes after it is carried over with them. If a chunk ends in
    // "\nFro" and the next begins with "m ", the joined text holds "\nFrom " and counts once, as
    // the short tail could not match before. With five bytes or more the test was already made,
    // and nothing is carried.
    const std::size_t last_lf = text.rfind('\n');
    const std::size_t keep_from =
        last_lf != std::string::npos && text.size() - last_lf - 1 < kSeparator.size() ? last_lf
                                                                                      : text.size();
    carried = text.substr(keep_from);
  }
  return count;
}

void CopyKeptMailbox(const KeptRun& run, const KeptMailbox& mailbox, DosFile& to) {
  const Fd run_fd = OpenRun(run);
  const Fd fd = OpenBelow(run_fd.get(), run.host_path, mailbox.kept_path);
  struct stat info;
  if (Host().stat_fd(fd.get(), &info) != 0) Fail(errno, "fstat", mailbox.host_path);
  // The file must still be the plain file of the size that was listed; otherwise nothing is
  // written and the failure is ESTALE. The test is made on the open descriptor, so it holds for
  // the file that is read below.
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != mailbox.size) {
    Fail(ESTALE, "fstat", mailbox.host_path);
  }
  std::string buffer(kChunk, '\0');
  std::uint64_t done = 0;
  while (done < mailbox.size) {
    const ssize_t got = Host().read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Fail(errno, "read", mailbox.host_path);
    // The file became shorter while it was read. What was copied until then is already in the
    // target, so the caller must discard or cut back the target on a KeepFailure.
    if (got == 0) Fail(ESTALE, "read", mailbox.host_path);
    // Bytes added to the kept file since the test are left out: exactly mailbox.size bytes are
    // copied.
    const auto size = std::min<std::uint64_t>(static_cast<std::uint64_t>(got), mailbox.size - done);
    to.Write(std::string_view(buffer).substr(0, static_cast<std::size_t>(size)));
    done += size;
  }
}

bool GiveRestoredMailboxTraits(std::string_view new_dos_path, const KeptMailbox& mailbox) {
  const std::optional<std::string> host = HostPathOf(new_dos_path);
  if (!host) return false;
  const Fd fd(
      Host().open_at(AT_FDCWD, host->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  struct stat file;
  struct stat directory;
  // "/srv/pop/john.fld" gives "/srv/pop"; for a file in the root the slash is at 0, and the lower
  // bound of 1 gives "/".
  const std::string host_dir = host->substr(0, std::max<std::size_t>(host->rfind('/'), 1));
  if (fd.get() < 0 || Host().stat_fd(fd.get(), &file) != 0 || !S_ISREG(file.st_mode) ||
      Host().stat_at(AT_FDCWD, host_dir.c_str(), &directory, 0) != 0) {
    return false;
  }
  bool ok = true;
  // An owner and group that are already right are not set again, so a run without the right to
  // change them can still succeed. A failure here does not stop the mode from being set.
  if ((file.st_uid != mailbox.owner || file.st_gid != mailbox.group) &&
      Host().change_owner_fd(fd.get(), mailbox.owner, mailbox.group) != 0) {
    ok = false;
  }
  // The mode comes from the directory, without execute and special bits: a directory of 0750 gives
  // a file of 0640.
  if (Host().change_mode_fd(fd.get(), directory.st_mode & 0666) != 0) ok = false;
  // The cache is told even when ok is false, since one of the two changes may have been made.
  LayerCache().AttributesChanged(*host, file);
  return ok;
}

bool EraseKeptRun(const KeptRun& run) {
  const int keep = KeepDirectoryFd();
  {
    const Fd fd(Host().open_at(keep, run.name.c_str(), kDirectoryFlags, 0));
    // A run that is already gone counts as erased, here and at the removal below, so erasing
    // twice, or beside another process, is no failure.
    if (fd.get() < 0) return errno == ENOENT;
    if (!EraseBelow(fd.get(), run.host_path, 1)) return false;
  }
  return Host().unlink_at(keep, run.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

std::map<std::string, RestoreRecord> ReadRestoreLog(const KeptRun& run) {
  const Fd run_fd = OpenRun(run);
  std::map<std::string, RestoreRecord> records;
  const int log =
      Host().open_at(run_fd.get(), kRestoreLogName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  // A run without a log simply has no records; any other failure to open it throws, so that an
  // unreadable log is not taken for one without restores.
  if (log < 0 && errno == ENOENT) return records;
  if (log < 0) Fail(errno, "openat", run.host_path + "/" + kRestoreLogName);
  const Fd fd(log);
  std::string text;
  std::string buffer(kChunk, '\0');
  for (;;) {
    const ssize_t got = Host().read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Fail(errno, "read", run.host_path + "/" + kRestoreLogName);
    if (got == 0) break;
    text.append(buffer, 0, static_cast<std::size_t>(got));
    // Whole lines are read as they come; the rest waits for its line end.
    std::size_t from = 0;
    for (std::size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', from)) {
      ReadLogLine(std::string_view(text).substr(from, lf - from), records);
      from = lf + 1;
    }
    // What stays in text after the last read is a line without its LF. It is never parsed, so a
    // record cut short does not count.
    text.erase(0, from);
  }
  return records;
}

void WriteRestoreRecord(const KeptRun& run, std::string_view kept_path, const RestoreRecord& record) {
  const Fd run_fd = OpenRun(run);
  const std::string path = run.host_path + "/" + kRestoreLogName;
  // Reading is needed for the look at the tail, and O_APPEND puts each write at the end, also
  // after the file was cut. A missing log is made here.
  const Fd fd(Host().open_at(run_fd.get(), kRestoreLogName,
                             O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) Fail(errno, "openat", path);
  // A line that a kill cut short goes first: the log holds whole records only.
  struct stat info;
  if (Host().stat_fd(fd.get(), &info) != 0) Fail(errno, "fstat", path);
  if (info.st_size > 0) {
    std::string tail(static_cast<std::size_t>(std::min<off_t>(info.st_size, kLongestLogLine)), '\0');
    const off_t tail_at = info.st_size - static_cast<off_t>(tail.size());
    if (Host().read_at(fd.get(), tail.data(), tail.size(), tail_at) !=
        static_cast<ssize_t>(tail.size())) {
      Fail(errno, "pread", path);
    }
    const std::size_t last_lf = tail.rfind('\n');
    // In a log of 100 bytes with its last LF at offset 89, whole is 90 and the 10 bytes after it
    // are cut. Without the cut, the new record would join the broken line and be lost with it. A
    // log of up to 8192 bytes without an LF is emptied.
    const off_t whole = last_lf == std::string::npos ? tail_at : tail_at + static_cast<off_t>(last_lf) + 1;
    if (whole != info.st_size && Host().truncate(fd.get(), whole) != 0)
      Fail(errno, "ftruncate", path);
  }
  std::string line;
  line += StateWord(record.state);
  if (record.state == RestoreRecord::State::kPending) {
    line += " " + std::to_string(record.device) + " " + std::to_string(record.inode);
  }
  line += " ";
  line += kept_path;
  line += "\n";
  // A record that did not reach the disk whole must not stand: it is cut off again, or a
  // "pending" the caller gave up on would later read as a restore done.
  const off_t before = Host().seek(fd.get(), 0, SEEK_END);
  if (before < 0) Fail(errno, "lseek", path);
  // The error comes in as a value because the truncate may change errno before the failure is
  // thrown.
  auto fail = [&](int error, const char* call) {
    if (Host().truncate(fd.get(), before) != 0) {
      // Left as it is: the caller takes the record as possibly written.
    }
    Fail(error, call, path);
  };
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t put = Host().write(fd.get(), line.data() + done, line.size() - done);
    if (put < 0 && errno == EINTR) continue;
    // A write that puts nothing is reported as a full disk; trying again could loop for ever.
    if (put <= 0) fail(put < 0 ? errno : ENOSPC, "write");
    done += static_cast<std::size_t>(put);
  }
  // The record is on the disk before the call returns, so a caller can go on to the step that the
  // record announces.
  if (Host().sync(fd.get()) != 0) fail(errno, "fsync");
}

}  // namespace boxmend::filesys
