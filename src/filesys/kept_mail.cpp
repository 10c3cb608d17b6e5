#include "filesys/kept_mail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "base/text_helpers.h"
#include "filesys/dos_failure.h"
#include "filesys/dos_file.h"
#include "filesys/dos_paths.h"
#include "filesys/drives.h"
#include "filesys/host_calls.h"

namespace boxmend::filesys {
namespace {

constexpr const char* kKeepVariable = "BOXMEND_KEEP";
constexpr const char* kDaysVariable = "BOXMEND_KEEP_DAYS";
// More days than any run will see; a longer number is taken for a typing error.
constexpr std::size_t kMostDayDigits = 9;
// Two runs that start in the same second get trees "NAME", "NAME-2", ... up to this.
constexpr int kMostRunsInOneSecond = 99;
// A large kept file is sent on its way to the disk every this many bytes, as a copy is, so
// that the flush before the mailbox is replaced finds little left to write.
constexpr std::uint64_t kWritebackEvery = std::uint64_t{8} << 20;
// Bytes copied by one call, and the buffer of a copy between file systems that cannot copy
// in the kernel.
constexpr std::size_t kCopyChunk = std::size_t{1} << 30;
constexpr std::size_t kBufferChunk = std::size_t{1} << 20;

// The keep settings of the run, read at its start.
struct KeepTable {
  bool loaded = false;
  std::string setting;    // BOXMEND_KEEP as set
  std::string directory;  // with its links resolved
  int fd = -1;            // the keep directory, opened at the start
  std::int64_t days = kDefaultKeepDays;
  std::int64_t start = 0;
  std::vector<KeepSettingProblem> problems;
  std::string run_name;  // the run's tree, once made
  int run_fd = -1;       // the run's tree, once it holds its restore log
};

KeepTable keep_table;

KeepTable& Table() {
  if (!keep_table.loaded) ReloadKeepSettings();
  return keep_table;
}

void CloseIf(int& fd) {
  if (fd >= 0) Host().close(fd);
  fd = -1;
}

[[noreturn]] void Fail(int host_errno, const char* host_call, std::string host_path) {
  throw KeepFailure{KeepReasonOf(host_errno), host_call, std::move(host_path)};
}

// A decimal number of days, at most kMostDayDigits digits; nullopt for anything else.
std::optional<std::int64_t> ParseDays(std::string_view text) {
  if (text.empty() || text.size() > kMostDayDigits) return std::nullopt;
  std::int64_t days = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    days = days * 10 + (c - '0');
  }
  return days;
}

// The keep directory's problem, or nothing with its descriptor and resolved path set.
void OpenKeepDirectory(KeepTable& table) {
  std::string path = table.setting;
  // "KEEP/" would look through a link named KEEP.
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  using Kind = KeepSettingProblem::Kind;
  struct stat info;
  std::optional<Kind> kind;
  std::string reason;
  if (Host().stat_at(AT_FDCWD, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    kind = errno == ENOENT ? Kind::kMissing : Kind::kUnusable;
    reason = KeepReasonOf(errno);
  } else if (S_ISLNK(info.st_mode)) {
    kind = Kind::kLink;
  } else if (!S_ISDIR(info.st_mode)) {
    kind = Kind::kNotDirectory;
  } else {
    // The directory checked is the one opened: a link swapped in between is refused.
    table.fd =
        Host().open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    char resolved[PATH_MAX];
    if (table.fd < 0) {
      kind = Kind::kUnusable;
      reason = KeepReasonOf(errno);
    } else if (Host().real_path(path.c_str(), resolved) != nullptr) {
      table.directory = resolved;
    } else {
      table.directory = path;
    }
  }
  if (kind) {
    CloseIf(table.fd);
    table.problems.push_back(KeepSettingProblem{*kind, kKeepVariable, table.setting, reason});
  }
}

// Writes all of bytes at offset at of fd.
void WriteAllAt(int fd, std::string_view bytes, std::uint64_t at, const std::string& host_path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = Host().write_at(fd, bytes.data() + done, bytes.size() - done,
                                        static_cast<off_t>(at + done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) Fail(put < 0 ? errno : ENOSPC, "pwrite", host_path);
    done += static_cast<std::size_t>(put);
  }
}

// Puts a directory's entries on the disk. Some file systems cannot, and say EINVAL.
void SyncDirectory(int fd, const std::string& host_path) {
  if (Host().sync(fd) != 0 && errno != EINVAL) Fail(errno, "fsync", host_path);
}

// The directory name in parent (host path parent_path), opened; made first, mode 0700 and on
// the disk, when it is missing. A link there is refused, not followed.
int OpenOrMakeDirectory(int parent, const std::string& parent_path, const std::string& name) {
  const std::string path = parent_path + "/" + name;
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = Host().open_at(parent, name.c_str(), kFlags, 0);
  if (fd >= 0) return fd;
  if (errno != ENOENT) Fail(errno, "openat", path);
  if (Host().make_dir_at(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    Fail(errno, "mkdirat", path);
  }
  SyncDirectory(parent, parent_path);
  fd = Host().open_at(parent, name.c_str(), kFlags, 0);
  if (fd < 0) Fail(errno, "openat", path);
  // A umask cannot make it wider, only narrower than the owner's own use needs.
  if (Host().change_mode_fd(fd, 0700) != 0) {
    const int error = errno;
    Host().close(fd);
    Fail(error, "fchmod", path);
  }
  return fd;
}

}  // namespace

std::string KeepReasonOf(int host_errno) {
  switch (host_errno) {
    case ENOSPC:
      return "no space left on the keep disk";
    case EDQUOT:
      return "the disk quota of the keep directory is used up";
    case EFBIG:
      return "the kept file would pass the file-size limit";
    case EACCES:
    case EPERM:
      return "no permission to write in the keep directory";
    case ENOENT:
      return "the keep directory is gone";
    case EROFS:
      return "the keep disk is read-only";
    case EIO:
      return "a read or write error";
    case EMFILE:
    case ENFILE:
      return "too many open files";
    case ENOMEM:
      return "out of memory";
    case ELOOP:
    case ENOTDIR:
      return "a link or a file stands where the keep tree has a directory";
    case ESTALE:
      return "it changed while it was read";
    default:
      break;
  }
  std::string text = std::strerror(host_errno);
  if (!text.empty()) text[0] = base::LowerAsciiChar(text[0]);
  return text;
}

void ReloadKeepSettings() {
  CloseIf(keep_table.fd);
  CloseIf(keep_table.run_fd);
  keep_table = KeepTable{};
  keep_table.loaded = true;
  keep_table.start = static_cast<std::int64_t>(::time(nullptr));
  const char* keep = std::getenv(kKeepVariable);
  const char* days = std::getenv(kDaysVariable);
  if (keep != nullptr && *keep != '\0') {
    keep_table.setting = keep;
    OpenKeepDirectory(keep_table);
  }
  if (days != nullptr && *days != '\0') {
    const std::optional<std::int64_t> parsed = ParseDays(days);
    if (!parsed) {
      keep_table.problems.push_back(
          KeepSettingProblem{KeepSettingProblem::Kind::kBadDays, kDaysVariable, days, {}});
    } else if (keep_table.setting.empty()) {
      keep_table.problems.push_back(
          KeepSettingProblem{KeepSettingProblem::Kind::kDaysWithoutKeep, kDaysVariable, days, {}});
    } else {
      keep_table.days = *parsed;
    }
  }
}

std::vector<KeepSettingProblem> KeepSettingProblems() { return Table().problems; }

bool KeepActive() { return Table().fd >= 0; }

const std::string& KeepDirectorySetting() { return Table().setting; }

const std::string& KeepDirectory() { return Table().directory; }

std::int64_t KeepDays() { return Table().days; }

std::int64_t KeepRunStart() { return Table().start; }

int KeepDirectoryFd() { return Table().fd; }

std::string KeptRunNameOf(std::int64_t seconds_since_epoch) {
  const auto seconds = static_cast<time_t>(seconds_since_epoch);
  struct tm utc {};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

std::string KeptStraySeparator() {
  const auto seconds = static_cast<time_t>(KeepRunStart());
  struct tm utc {};
  ::gmtime_r(&seconds, &utc);
  char date[64];
  std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", &utc);
  return std::string("From boxmend-kept@localhost ") + date + "\n";
}

std::optional<std::int64_t> KeptRunStartOf(std::string_view name) {
  constexpr std::size_t kStamp = 16;  // 20261225T225522Z
  if (name.size() < kStamp) return std::nullopt;
  const std::string_view suffix = name.substr(kStamp);
  if (!suffix.empty()) {
    // "-2" to "-99": the second and later runs of one second.
    if (suffix.size() < 2 || suffix.size() > 3 || suffix[0] != '-' || suffix[1] == '0' ||
        suffix == "-1") {
      return std::nullopt;
    }
    for (char c : suffix.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  const std::string_view stamp = name.substr(0, kStamp);
  for (std::size_t i = 0; i < kStamp; ++i) {
    const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if ((i == 8 && stamp[i] != 'T') || (i == 15 && stamp[i] != 'Z')) return std::nullopt;
    if (i != 8 && i != 15 && !digit) return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t length) {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (stamp[i] - '0');
    return value;
  };
  struct tm utc {};
  utc.tm_year = number(0, 4) - 1900;
  utc.tm_mon = number(4, 2) - 1;
  utc.tm_mday = number(6, 2);
  utc.tm_hour = number(9, 2);
  utc.tm_min = number(11, 2);
  utc.tm_sec = number(13, 2);
  const std::int64_t seconds = static_cast<std::int64_t>(::timegm(&utc));
  // A date that does not exist (month 13, February 30) is no name of ours.
  if (KeptRunNameOf(seconds) != stamp) return std::nullopt;
  return seconds;
}

std::optional<std::string> KeepDirectoryInside(const std::vector<std::string>& dos_directories) {
  const std::string& keep = KeepDirectory();
  if (keep.empty()) return std::nullopt;
  for (const std::string& directory : dos_directories) {
    const std::optional<std::string> host = HostPathOf(directory);
    if (!host) continue;
    char resolved[PATH_MAX];
    if (Host().real_path(host->c_str(), resolved) == nullptr) continue;
    const std::string_view mailboxes(resolved);
    if (mailboxes == "/" || keep == mailboxes ||
        (keep.starts_with(mailboxes) && keep[mailboxes.size()] == '/')) {
      return directory;
    }
  }
  return std::nullopt;
}

std::optional<std::string> KeptPathOf(std::string_view dos_path,
                                      std::string_view current_directory) {
  std::string path(dos_path);
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  if (path.starts_with("\\\\")) return std::nullopt;
  const bool has_drive = path.size() >= 2 && path[1] == ':';
  const char current_drive =
      current_directory.size() >= 2 && current_directory[1] == ':'
          ? base::UpperAsciiChar(current_directory[0])
          : '\0';
  const char drive = has_drive ? base::UpperAsciiChar(path[0]) : current_drive;
  if (drive < 'A' || drive > 'Z') return std::nullopt;
  std::string_view rest = std::string_view(path).substr(has_drive ? 2 : 0);
  std::vector<std::string_view> components;
  auto add = [&](std::string_view text) {
    while (!text.empty()) {
      const std::size_t slash = text.find('\\');
      const std::string_view component = text.substr(0, slash);
      if (component == "..") {
        if (!components.empty()) components.pop_back();
      } else if (!component.empty() && component != ".") {
        components.push_back(component);
      }
      if (slash == std::string_view::npos) break;
      text.remove_prefix(slash + 1);
    }
  };
  // A relative path goes on from the current directory when that is on its drive.
  if (!rest.starts_with('\\') && drive == current_drive) add(current_directory.substr(2));
  add(rest);
  const std::size_t last_slash = rest.rfind('\\');
  const std::string_view last = last_slash == std::string_view::npos ? rest : rest.substr(last_slash + 1);
  if (components.empty() || last.empty() || last == "." || last == "..") return std::nullopt;
  std::string kept(1, drive);
  for (std::string_view component : components) {
    if (component.find_first_of(std::string_view("*?\0", 3)) != std::string_view::npos) {
      return std::nullopt;
    }
    kept += '/';
    kept += component;
  }
  return kept;
}

std::string DosPathOfKept(std::string_view kept_path) {
  std::string dos;
  dos += kept_path.substr(0, 1);
  dos += ':';
  for (char c : kept_path.substr(1)) dos += c == '/' ? '\\' : c;
  return dos;
}

int KeptRunFd() {
  // Threads that keep mail at once make the run's tree once.
  static std::mutex making;
  const std::lock_guard<std::mutex> lock(making);
  KeepTable& table = Table();
  if (table.run_fd >= 0) return table.run_fd;
  if (table.fd < 0) Fail(ENOENT, "openat", table.setting);
  // The name is taken by the first directory made: a second run of the same second, or one
  // of ours whose tree could not be finished, has the next.
  for (int number = 1; table.run_name.empty(); ++number) {
    std::string name = KeptRunNameOf(table.start);
    if (number > 1) name += "-" + std::to_string(number);
    if (Host().make_dir_at(table.fd, name.c_str(), 0700) == 0) {
      table.run_name = std::move(name);
    } else if (errno != EEXIST || number >= kMostRunsInOneSecond) {
      Fail(errno, "mkdirat", table.directory + "/" + name);
    }
  }
  const std::string run_path = table.directory + "/" + table.run_name;
  SyncDirectory(table.fd, table.directory);
  const int fd = Host().open_at(table.fd, table.run_name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) Fail(errno, "openat", run_path);
  try {
    if (Host().change_mode_fd(fd, 0700) != 0) Fail(errno, "fchmod", run_path);
    // The restore log, empty, marks the tree as a kept run of ours.
    const int log =
        Host().open_at(fd, kRestoreLogName, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (log < 0) Fail(errno, "openat", run_path + "/" + kRestoreLogName);
    const bool synced = Host().sync(log) == 0;
    const int error = errno;
    Host().close(log);
    if (!synced) Fail(error, "fsync", run_path + "/" + kRestoreLogName);
    SyncDirectory(fd, run_path);
  } catch (const KeepFailure&) {
    Host().close(fd);
    throw;
  }
  table.run_fd = fd;
  return fd;
}

KeptFile::KeptFile(std::string_view mailbox_dos_path, const DosFile& source)
    : kept_path_(KeptPathOf(mailbox_dos_path, CurrentDirectory()).value_or("")), source_(source) {}

KeptFile::~KeptFile() {
  CloseIf(fd_);
  CloseIf(dir_fd_);
}

void KeptFile::Make() {
  const KeepTable& table = Table();
  if (kept_path_.empty()) Fail(EINVAL, "openat", source_.Path());
  const int run = KeptRunFd();
  std::string dir_path = table.directory + "/" + table.run_name;
  int dir = Host().duplicate(run);
  if (dir < 0) Fail(errno, "dup", dir_path);
  std::string_view rest = kept_path_;
  try {
    for (std::size_t slash = rest.find('/'); slash != std::string_view::npos;
         slash = rest.find('/')) {
      const std::string name(rest.substr(0, slash));
      const int next = OpenOrMakeDirectory(dir, dir_path, name);
      Host().close(dir);
      dir = next;
      dir_path += "/" + name;
      rest.remove_prefix(slash + 1);
    }
  } catch (const KeepFailure&) {
    Host().close(dir);
    throw;
  }
  dir_fd_ = dir;
  const std::string name(rest);
  host_path_ = dir_path + "/" + name;
  fd_ = Host().open_at(dir_fd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0600);
  created_ = fd_ >= 0;
  if (!created_ && errno == EEXIST) {
    fd_ = Host().open_at(dir_fd_, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  }
  if (fd_ < 0) Fail(errno, "openat", host_path_);
  struct stat info;
  if (Host().stat_fd(fd_, &info) != 0) Fail(errno, "fstat", host_path_);
  // Only a kept file of ours is appended to: a plain file with this one name.
  if (!S_ISREG(info.st_mode) || info.st_nlink != 1) Fail(EEXIST, "openat", host_path_);
  start_ = length_ = static_cast<std::uint64_t>(info.st_size);
  if (!created_) return;
  // The mailbox's owner and group where the run may give them (a run that may not keeps the
  // file its own, which is no wider); mode 0600 whatever the umask.
  struct stat mailbox;
  if (Host().stat_fd(source_.fd_, &mailbox) == 0 &&
      (mailbox.st_uid != info.st_uid || mailbox.st_gid != info.st_gid) &&
      Host().change_owner_fd(fd_, mailbox.st_uid, mailbox.st_gid) != 0 && errno != EPERM) {
    Fail(errno, "fchown", host_path_);
  }
  if (Host().change_mode_fd(fd_, 0600) != 0) Fail(errno, "fchmod", host_path_);
}

void KeptFile::Written(std::uint64_t count) {
  length_ += count;
  unsent_ += count;
  if (unsent_ < kWritebackEvery) return;
  unsent_ = 0;
  // Only starts the writing; a failure shows at the flush, which is what counts.
  (void)Host().write_back(fd_, SYNC_FILE_RANGE_WRITE);
}

void KeptFile::AppendFrom(std::uint64_t from, std::uint64_t count) {
  if (count == 0) return;
  if (!made()) Make();
  auto source_short = [&] {
    throw DosFailure("read", source_.Path(), kDosReadFault, {}, "copy_file_range",
                     source_.host_path_);
  };
  // In the kernel where it can: the bytes do not pass through the program.
  bool in_kernel = true;
  while (count > 0 && in_kernel) {
    auto in = static_cast<off_t>(from);
    auto out = static_cast<off_t>(length_);
    const ssize_t copied =
        Host().copy_range(source_.fd_, &in, fd_, &out,
                          static_cast<std::size_t>(std::min<std::uint64_t>(count, kCopyChunk)));
    if (copied < 0 && errno == EINTR) continue;
    if (copied < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                       errno == EOPNOTSUPP || errno == EBADF)) {
      in_kernel = false;
      break;
    }
    if (copied < 0) Fail(errno, "copy_file_range", host_path_);
    if (copied == 0) source_short();
    from += static_cast<std::uint64_t>(copied);
    count -= static_cast<std::uint64_t>(copied);
    Written(static_cast<std::uint64_t>(copied));
  }
  if (count == 0) return;
  std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(count, kBufferChunk)), '\0');
  while (count > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer.size()));
    const ssize_t got = Host().read_at(source_.fd_, buffer.data(), want, static_cast<off_t>(from));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      throw DosFailure("read", source_.Path(), errno == EIO ? kDosReadFault : DosErrorOf(errno),
                       {}, "pread", source_.host_path_);
    }
    if (got == 0) source_short();
    WriteAllAt(fd_, std::string_view(buffer).substr(0, static_cast<std::size_t>(got)), length_,
               host_path_);
    from += static_cast<std::uint64_t>(got);
    count -= static_cast<std::uint64_t>(got);
    Written(static_cast<std::uint64_t>(got));
  }
}

void KeptFile::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (!made()) Make();
  WriteAllAt(fd_, bytes, length_, host_path_);
  Written(bytes.size());
}

void KeptFile::StartSync() {
  if (made()) (void)Host().write_back(fd_, SYNC_FILE_RANGE_WRITE);
}

void KeptFile::Sync() {
  if (!made()) return;
  if (Host().sync(fd_) != 0) Fail(errno, "fsync", host_path_);
  // A new file's name must be on the disk too, or it can vanish after a crash.
  if (created_) SyncDirectory(dir_fd_, host_path_.substr(0, host_path_.rfind('/')));
}

bool KeptFile::CutBack() noexcept {
  if (!made() || (!created_ && length_ == start_)) return true;
  bool done;
  if (created_) {
    const std::string name = host_path_.substr(host_path_.rfind('/') + 1);
    done = Host().unlink_at(dir_fd_, name.c_str(), 0) == 0 &&
           (Host().sync(dir_fd_) == 0 || errno == EINVAL);
    CloseIf(fd_);
  } else {
    done = Host().truncate(fd_, static_cast<off_t>(start_)) == 0 && Host().sync(fd_) == 0;
  }
  if (done) length_ = start_;
  return done;
}

}  // namespace boxmend::filesys
