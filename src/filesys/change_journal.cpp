#include "filesys/change_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/console.h"
#include "filesys/dos_names.h"
#include "filesys/dos_paths.h"
#include "filesys/host_entries.h"

namespace boxmend::filesys {
namespace {

using Json = nlohmann::ordered_json;

// The files the run made and has not yet erased or renamed: a copy per mailbox at a time
// and the mailbox list. Should a run leave many behind, forgetting them costs no more than
// a few records of erases that were the run's own.
constexpr std::size_t kMostCreated = 1024;

// The run's journal and the files the run made, while the run has a journal. The host path
// last found for an existing entry is kept for the next record: a purge writes a record per
// dropped message, all of one file. Every erase and rename by the layer forgets it.
struct RunJournal {
  std::optional<ChangeJournal> journal;
  std::unordered_set<std::string> created;
  std::string last_dos_path;
  std::string last_host_path;
};

RunJournal run_journal;

// The host path of a DOS path: the entry's own spelling when it exists, else the program's
// spelling below the host directory that holds it; empty when not even that exists.
std::string HostPathFor(std::string_view dos_path) {
  if (!run_journal.last_host_path.empty() && run_journal.last_dos_path == dos_path) {
    return run_journal.last_host_path;
  }
  if (std::optional<std::string> host = HostPathOf(dos_path)) {
    run_journal.last_dos_path.assign(dos_path);
    run_journal.last_host_path = *host;
    return *host;
  }
  std::optional<SplitPath> split = SplitDosPath(dos_path);
  if (!split) return std::string();
  return split->last.empty() ? split->host_dir : JoinHost(split->host_dir, split->last);
}

std::string Cut(std::string_view text) {
  return std::string(text.substr(0, kJournalTextLimit));
}

}  // namespace

ChangeJournal::ChangeJournal(std::string host_file, std::string run_start)
    : host_file_(std::move(host_file)), run_start_(std::move(run_start)) {}

ChangeJournal::~ChangeJournal() {
  Flush();
  if (fd_ >= 0) ::close(fd_);
}

void ChangeJournal::Append(std::string line) {
  if (!usable_) return;
  waiting_ += line;
  waiting_ += '\n';
  if (waiting_.size() >= kJournalBufferLimit) Flush();
}

void ChangeJournal::Flush() {
  if (!usable_ || waiting_.empty()) return;
  if (fd_ < 0) {
    // Appended to, never truncated: the journal holds the runs one after the other.
    fd_ = ::open(host_file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      Fail(errno);
      return;
    }
  }
  std::size_t done = 0;
  while (done < waiting_.size()) {
    const ssize_t put = ::write(fd_, waiting_.data() + done, waiting_.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      Fail(put < 0 ? errno : ENOSPC);
      return;
    }
    done += static_cast<std::size_t>(put);
  }
  waiting_.clear();
}

void ChangeJournal::Fail(int host_errno) {
  usable_ = false;
  // Whatever waited is given up with the journal: its memory goes too.
  std::string().swap(waiting_);
  base::PrintLine("* Warning: unable to write the journal " + host_file_ + " (" +
                  std::strerror(host_errno) + "); the run goes on without it.");
}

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

void StartRunJournal() {
  EndRunJournal();
  const char* file = std::getenv("BOXMEND_JOURNAL");
  if (file == nullptr || *file == '\0') return;
  ::tzset();
  run_journal.journal.emplace(file, JournalTime(static_cast<std::int64_t>(::time(nullptr))));
}

void FlushRunJournal() {
  if (run_journal.journal) run_journal.journal->Flush();
}

void EndRunJournal() {
  run_journal.journal.reset();
  run_journal.created.clear();
  run_journal.last_host_path.clear();
}

bool RunJournalActive() {
  return run_journal.journal && run_journal.journal->usable();
}

struct JournalRecord::Fields {
  Json record;
  std::string dos_path;
  bool host_known = false;
  std::string size_now;  // the key of the size looked up at Write; empty: none
};

JournalRecord::JournalRecord(std::string_view event, std::string_view dos_path) {
  if (!RunJournalActive()) return;
  fields_ = std::make_unique<Fields>();
  fields_->dos_path.assign(dos_path);
  // The common fields first, in this order, whatever the caller adds.
  fields_->record["run"] = run_journal.journal->run_start();
  fields_->record["event"] = std::string(event);
  fields_->record["dos_path"] = fields_->dos_path;
  fields_->record["host_path"] = nullptr;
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

void JournalRecord::Write() {
  if (!fields_) return;
  std::unique_ptr<Fields> fields = std::move(fields_);
  if (!RunJournalActive()) return;
  if (!fields->host_known) fields->record["host_path"] = HostPathFor(fields->dos_path);
  if (!fields->size_now.empty()) {
    struct stat info {};
    const std::string host = fields->record["host_path"].get<std::string>();
    if (::lstat(host.c_str(), &info) == 0) {
      fields->record[fields->size_now] = static_cast<std::uint64_t>(info.st_size);
    }
  }
  // Mail and names in the store are bytes; what is not UTF-8 cannot be JSON text as it is.
  run_journal.journal->Append(fields->record.dump(-1, ' ', false, Json::error_handler_t::replace));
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
  if (!RunJournalActive()) return;
  if (run_journal.created.size() >= kMostCreated) run_journal.created.clear();
  run_journal.created.insert(host_path);
}

bool TakeJournalCreated(const std::string& host_path) {
  run_journal.last_host_path.clear();
  return run_journal.created.erase(host_path) > 0;
}

}  // namespace boxmend::filesys
