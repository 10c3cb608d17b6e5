#include "filesys/change_journal.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/console.h"
#include "filesys/dos_names.h"
#include "filesys/dos_paths.h"
#include "filesys/host_calls.h"
#include "filesys/host_entries.h"

namespace boxmend::filesys {
namespace {

using Json = nlohmann::ordered_json;

// The records of a copy being made wait with the thread that makes it (every thread has its
// own copies in hand): they go out with that thread's next record.
thread_local std::string waiting;
// The line that says the journal failed, printed once the journal's lock is let go: a line
// may wait for its turn in the report (base/console.h), and the thread that prints the
// report may need the journal meanwhile.
thread_local std::string failure_line;

// Prints the calling thread's failure line, if there is one; called without the lock held.
void SayFailure() {
  if (failure_line.empty()) return;
  std::string line;
  line.swap(failure_line);
  base::PrintLine(line);
}

// The journal file of one run: each write is one write call of whole lines, cut back to
// where it began when it is short or fails; the first failure ends the journal for the run.
// Its users hold the run journal's lock (RunJournal::lock).
class ChangeJournal {
 public:
  // fd: the file, open for appending; starts_new_line: it does not end in a line end.
  ChangeJournal(int fd, std::string host_file, std::string run_start, bool starts_new_line)
      : fd_(fd),
        host_file_(std::move(host_file)),
        run_start_(std::move(run_start)),
        starts_new_line_(starts_new_line) {}
  ~ChangeJournal() {
    Put();
    Host().close(fd_);
  }
  ChangeJournal(const ChangeJournal&) = delete;
  ChangeJournal& operator=(const ChangeJournal&) = delete;

  // Writes line, after whatever waits, in one write; it is then the last record, which
  // TakeBack may cut out again.
  void Write(std::string_view line, std::string_view event, std::string_view dos_path) {
    if (!usable_) return;
    Wait(line);
    const std::size_t size = line.size() + 1;
    if (!Put()) return;
    last_event_.assign(event);
    last_dos_path_.assign(dos_path);
    last_begin_ = end_ - static_cast<off_t>(size);
  }
  // A record that waits for the next Write (or until kJournalBufferLimit bytes wait).
  void WriteWithNext(std::string_view line) {
    if (!usable_) return;
    Wait(line);
    if (waiting.size() >= kJournalBufferLimit) Put();
  }
  // Writes what waits of the calling thread's; false when the journal has failed.
  bool Put() {
    if (!usable_) {
      std::string().swap(waiting);
      return false;
    }
    if (waiting.empty()) return true;
    if (starts_new_line_) waiting.insert(waiting.begin(), '\n');
    ssize_t put;
    do {
      put = Host().write(fd_, waiting.data(), waiting.size());
    } while (put < 0 && errno == EINTR);
    if (put >= 0 && static_cast<std::size_t>(put) == waiting.size()) {
      end_ = Host().seek(fd_, 0, SEEK_CUR);
      starts_new_line_ = false;
      waiting.clear();
      return true;
    }
    int error = errno;
    if (put >= 0) {
      // Where the bytes that did go in begin: the file's offset is past them (appending
      // moves it to the end of what was written), so another writer's lines stay whole.
      // A cut that fails leaves a line without its end, which the next run ends first.
      const off_t after = Host().seek(fd_, 0, SEEK_CUR);
      const bool cut = after >= put && Host().truncate(fd_, after - put) == 0;
      error = !cut ? errno : AtSizeLimit(after) ? EFBIG : ENOSPC;
    }
    Fail(error);
    return false;
  }
  bool TakeBack(std::string_view event, std::string_view dos_path) {
    if (!usable_ || !waiting.empty() || last_event_.empty() || last_event_ != event ||
        last_dos_path_ != dos_path) {
      return false;
    }
    last_event_.clear();
    struct stat info {};
    // The record is cut only while nothing came after it, from this run or another.
    if (Host().stat_fd(fd_, &info) != 0 || info.st_size != end_) return false;
    if (Host().truncate(fd_, last_begin_) != 0) return false;
    end_ = last_begin_;
    return true;
  }
  bool usable() const { return usable_; }
  const std::string& run_start() const { return run_start_; }

 private:
  void Wait(std::string_view line) {
    waiting += line;
    waiting += '\n';
    last_event_.clear();
  }
  // A short write because the file reached the process's file-size limit.
  static bool AtSizeLimit(off_t offset) {
    struct rlimit limit {};
    return ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
           static_cast<rlim_t>(offset) >= limit.rlim_cur;
  }
  void Fail(int host_errno) {
    usable_ = false;
    // Whatever waited is given up with the journal: its memory goes too (another thread's
    // at its next record).
    std::string().swap(waiting);
    failure_line = "* Warning: unable to write the journal " + host_file_ + " (" +
                   std::strerror(host_errno) + "); the run goes on without it.";
  }

  int fd_;
  std::string host_file_;
  std::string run_start_;
  bool starts_new_line_;
  bool usable_ = true;
  off_t end_ = 0;  // where this run's last write ended
  // The last record written, while it was the last thing written.
  std::string last_event_;
  std::string last_dos_path_;
  off_t last_begin_ = 0;
};

// The files the run made and has not yet erased or renamed: a copy per mailbox at a time
// and the mailbox list. Should a run leave many behind, forgetting them costs no more than
// a few records of erases that were the run's own.
constexpr std::size_t kMostCreated = 1024;

// The run's journal and the files the run made, while the run has a journal. Every thread
// writes its records through it, one at a time (lock), and the tap is told under the same
// lock; run_start and preview are set before the run's threads start.
struct RunJournal {
  std::mutex lock;
  std::string run_start;
  std::optional<ChangeJournal> journal;
  JournalTap tap;
  bool preview = false;
  std::unordered_set<std::string> created;
};

RunJournal run_journal;

// The host path last found for an existing entry, kept for the thread's next record: a purge
// writes a record per dropped message, all of one file. Every erase and rename by the layer
// forgets it (the thread's own: no other thread names the files it works on).
struct LastPath {
  std::string dos_path;
  std::string host_path;
};
thread_local LastPath last_path;

// The host path of a DOS path: the entry's own spelling when it exists, else the program's
// spelling below the host directory that holds it; empty when not even that exists.
std::string HostPathFor(std::string_view dos_path) {
  if (!last_path.host_path.empty() && last_path.dos_path == dos_path) {
    return last_path.host_path;
  }
  if (std::optional<std::string> host = HostPathOf(dos_path)) {
    last_path.dos_path.assign(dos_path);
    last_path.host_path = *host;
    return *host;
  }
  std::optional<SplitPath> split = SplitDosPath(dos_path);
  if (!split) return std::string();
  return split->last.empty() ? split->host_dir : JoinHost(split->host_dir, split->last);
}

std::string Cut(std::string_view text) {
  return std::string(text.substr(0, kJournalTextLimit));
}

// The directory that holds host_file, as the open will look for it.
std::string DirectoryOf(const std::string& host_file) {
  const std::size_t slash = host_file.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : host_file.substr(0, slash);
}

// Opens the journal file for appending, made when missing: the descriptor, or -1 with why
// not. Never waits on a FIFO: it is opened without waiting for a reader and then refused.
int OpenJournalFile(const std::string& host_file, std::string& why, bool& starts_new_line) {
  const std::string directory = DirectoryOf(host_file);
  struct stat info {};
  if (Host().stat_at(AT_FDCWD, directory.c_str(), &info, 0) != 0) {
    why = errno == ENOENT ? "the directory " + directory + " does not exist"
                          : "the directory " + directory + ": " + std::strerror(errno);
    return -1;
  }
  if (!S_ISDIR(info.st_mode)) {
    why = directory + " is not a directory";
    return -1;
  }
  // Read as well, for the last byte; appended to, never truncated: the journal holds the
  // runs one after the other.
  const int fd = Host().open_at(AT_FDCWD, host_file.c_str(),
                                O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                                0666);
  if (fd < 0) {
    why = errno == ENXIO ? "not a regular file" : std::strerror(errno);
    return -1;
  }
  char last = '\n';
  if (Host().stat_fd(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    why = "not a regular file";
    Host().close(fd);
    return -1;
  }
  Host().control_fd(fd, F_SETFL, O_APPEND);
  if (info.st_size > 0 && Host().read_at(fd, &last, 1, info.st_size - 1) != 1) {
    why = std::strerror(errno);
    Host().close(fd);
    return -1;
  }
  starts_new_line = last != '\n';
  return fd;
}

}  // namespace

std::string JournalTime(std::int64_t seconds_since_epoch) {
  const auto seconds = static_cast<time_t>(seconds_since_epoch);
  struct tm local {};
  ::localtime_r(&seconds, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char zone[40];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return std::string(text) + zone;
}

std::optional<JournalRefusal> StartRunJournal() {
  EndRunJournal();
  ::tzset();
  run_journal.run_start = JournalTime(static_cast<std::int64_t>(::time(nullptr)));
  const char* file = std::getenv("BOXMEND_JOURNAL");
  if (file == nullptr || *file == '\0') return std::nullopt;
  std::string why;
  bool starts_new_line = false;
  const int fd = OpenJournalFile(file, why, starts_new_line);
  if (fd < 0) return JournalRefusal{file, why};
  run_journal.journal.emplace(fd, file, run_journal.run_start, starts_new_line);
  return std::nullopt;
}

void FlushRunJournal() {
  {
    const std::lock_guard<std::mutex> lock(run_journal.lock);
    if (run_journal.journal) run_journal.journal->Put();
  }
  SayFailure();
}

void EndRunJournal() {
  {
    const std::lock_guard<std::mutex> lock(run_journal.lock);
    run_journal.journal.reset();
    run_journal.tap = nullptr;
    run_journal.preview = false;
    run_journal.created.clear();
    last_path = LastPath{};
    std::string().swap(waiting);
  }
  SayFailure();
}

namespace {
// With run_journal.lock held.
bool ActiveLocked() { return run_journal.journal && run_journal.journal->usable(); }
}  // namespace

bool RunJournalActive() {
  const std::lock_guard<std::mutex> lock(run_journal.lock);
  return ActiveLocked();
}

void SetJournalTap(JournalTap tap) {
  const std::lock_guard<std::mutex> lock(run_journal.lock);
  run_journal.tap = std::move(tap);
}

bool JournalRecordsWanted() {
  const std::lock_guard<std::mutex> lock(run_journal.lock);
  return ActiveLocked() || run_journal.tap;
}

std::string TakeWaitingRecords() {
  std::string taken;
  taken.swap(waiting);
  return taken;
}

void WaitWithNext(std::string records) {
  if (records.empty()) return;
  const std::lock_guard<std::mutex> lock(run_journal.lock);
  if (!ActiveLocked()) return;
  waiting.insert(0, records);
}

void MarkRunJournalAsPreview() { run_journal.preview = true; }

const std::string& RunJournalStart() { return run_journal.run_start; }

bool TakeBackLastRecord(std::string_view event, std::string_view dos_path) {
  const std::lock_guard<std::mutex> lock(run_journal.lock);
  if (!run_journal.journal || !run_journal.journal->TakeBack(event, dos_path)) return false;
  // The tap had the record: it is told it is gone.
  if (run_journal.tap) {
    Json taken_back;
    taken_back["run"] = run_journal.run_start;
    taken_back["event"] = "taken_back";
    taken_back["dos_path"] = std::string(dos_path);
    taken_back["taken_back"] = std::string(event);
    run_journal.tap(taken_back);
  }
  return true;
}

struct JournalRecord::Fields {
  Json record;
  std::string dos_path;
  bool host_known = false;
  std::string size_now;  // the key of the size looked up at Write; empty: none
};

JournalRecord::JournalRecord(std::string_view event, std::string_view dos_path) {
  if (!JournalRecordsWanted()) return;
  fields_ = std::make_unique<Fields>();
  fields_->dos_path.assign(dos_path);
  // The common fields first, in this order, whatever the caller adds.
  fields_->record["run"] = run_journal.run_start;
  fields_->record["event"] = std::string(event);
  fields_->record["dos_path"] = fields_->dos_path;
  fields_->record["host_path"] = nullptr;
  if (run_journal.preview) fields_->record["preview"] = true;
}

JournalRecord::~JournalRecord() = default;
JournalRecord::JournalRecord(JournalRecord&&) noexcept = default;
JournalRecord& JournalRecord::operator=(JournalRecord&&) noexcept = default;

JournalRecord& JournalRecord::From(std::string_view dos_path) {
  if (!fields_) return *this;
  return From(dos_path, HostPathFor(dos_path));
}

JournalRecord& JournalRecord::From(std::string_view dos_path, std::string_view host_path) {
  if (!fields_) return *this;
  fields_->record["from_dos_path"] = std::string(dos_path);
  fields_->record["from_host_path"] = std::string(host_path);
  return *this;
}

JournalRecord& JournalRecord::HostPath(std::string_view host_path) {
  if (!fields_) return *this;
  fields_->record["host_path"] = std::string(host_path);
  fields_->host_known = true;
  return *this;
}

JournalRecord& JournalRecord::HostPathNow() {
  if (!fields_) return *this;
  return HostPath(HostPathFor(fields_->dos_path));
}

JournalRecord& JournalRecord::HostPathOnceRenamed() {
  if (!fields_) return *this;
  const std::string from = fields_->record.value("from_host_path", "");
  const std::optional<SplitPath> split = SplitDosPath(fields_->dos_path);
  const std::size_t slash = from.rfind('/');
  if (!split || slash == std::string::npos) return HostPathNow();
  return HostPath(JoinHost(split->host_dir,
                           KeptSpelling(std::string_view(from).substr(slash + 1), split->last)));
}

JournalRecord& JournalRecord::NoDosPath() {
  if (fields_) fields_->record["dos_path"] = nullptr;
  return *this;
}

JournalRecord& JournalRecord::Sizes(std::uint64_t before, std::uint64_t after) {
  return SizeBefore(before).SizeAfter(after);
}

JournalRecord& JournalRecord::SizeBefore(std::uint64_t before) {
  if (fields_) fields_->record["size_before"] = before;
  return *this;
}

JournalRecord& JournalRecord::SizeAfter(std::uint64_t after) {
  if (fields_) fields_->record["size_after"] = after;
  return *this;
}

JournalRecord& JournalRecord::Size(std::uint64_t size) {
  if (fields_) fields_->record["size"] = size;
  return *this;
}

JournalRecord& JournalRecord::SizeNow(std::string_view key) {
  if (fields_) fields_->size_now.assign(key);
  return *this;
}

JournalRecord& JournalRecord::Number(std::string_view key, std::int64_t value) {
  if (fields_) fields_->record[std::string(key)] = value;
  return *this;
}

JournalRecord& JournalRecord::Text(std::string_view key, std::string_view value) {
  if (fields_) fields_->record[std::string(key)] = Cut(value);
  return *this;
}

void JournalRecord::Write() { Put(false); }

void JournalRecord::WriteWithNext() { Put(true); }

void JournalRecord::Put(bool with_next) {
  if (!fields_ || !JournalRecordsWanted()) return;
  const std::unique_ptr<Fields> fields = std::move(fields_);
  Complete(*fields);
  const std::string line = RunJournalActive() ? Line(*fields) : std::string();
  {
    const std::lock_guard<std::mutex> lock(run_journal.lock);
    // A record that waits for the next is the tap's now all the same: it takes effect, or
    // not, with the records that follow it.
    if (run_journal.tap) run_journal.tap(fields->record);
    if (!ActiveLocked() || line.empty()) return;
    if (with_next) {
      run_journal.journal->WriteWithNext(line);
    } else {
      run_journal.journal->Write(line, fields->record["event"].get<std::string>(),
                                 fields->dos_path);
    }
  }
  SayFailure();
}

void JournalRecord::Complete(Fields& fields) {
  if (!fields.host_known) fields.record["host_path"] = HostPathFor(fields.dos_path);
  if (!fields.size_now.empty()) {
    struct stat info {};
    const std::string host = fields.record["host_path"].get<std::string>();
    if (Host().stat_at(AT_FDCWD, host.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      fields.record[fields.size_now] = static_cast<std::uint64_t>(info.st_size);
    }
  }
}

std::string JournalRecord::Line(const Fields& fields) {
  // Mail and names in the store are bytes; what is not UTF-8 cannot be JSON text as it is.
  return fields.record.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void JournalErased(std::string_view dos_path, const std::string& host_path, std::uint64_t size) {
  if (TakeJournalCreated(host_path)) return;
  const bool index =
      dos_path.size() >= 4 && UpperAscii(dos_path.substr(dos_path.size() - 4)) == ".IDX";
  JournalRecord(index ? "index_erased" : "erased", dos_path)
      .HostPath(host_path)
      .SizeBefore(size)
      .Write();
}

void JournalReplaced(std::string_view dos_path, const std::string& host_path, std::uint64_t size,
                     std::string_view from_dos_path, const std::string& from_host_path,
                     std::uint64_t from_size) {
  TakeJournalCreated(from_host_path);
  JournalRecord("replaced", dos_path)
      .HostPath(host_path)
      .From(from_dos_path, from_host_path)
      .Sizes(size, from_size)
      .Write();
}

void NoteJournalCreated(const std::string& host_path) {
  const std::lock_guard<std::mutex> lock(run_journal.lock);
  if (!ActiveLocked() && !run_journal.tap) return;
  if (run_journal.created.size() >= kMostCreated) run_journal.created.clear();
  run_journal.created.insert(host_path);
}

bool TakeJournalCreated(const std::string& host_path) {
  last_path.host_path.clear();
  const std::lock_guard<std::mutex> lock(run_journal.lock);
  return run_journal.created.erase(host_path) > 0;
}

}  // namespace boxmend::filesys
