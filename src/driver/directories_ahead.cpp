#include "driver/directories_ahead.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "base/console.h"
#include "base/run_end.h"
#include "base/stop_signals.h"
#include "driver/directory_report.h"

namespace boxmend::driver {
namespace {

constexpr const char* kAheadVariable = "BOXMEND_AHEAD";

// A mailbox that waits for its commit holds its busy file open, and, where the run keeps
// mail, its kept file and that file's directory: three descriptors. A few dozen more are the
// run's own (the journal, the drives' roots, the mail authority file of each thread).
constexpr std::uint64_t kFilesPerWaitingMailbox = 3;
constexpr std::uint64_t kFilesOfTheRun = 64;
constexpr std::size_t kMostWaitingPerDirectory = 256;

// A stop signal came while the scan ran.
struct StopAsked {};

// Where the lines and internal errors go while what waited is given back: nowhere. Nothing
// of it would have happened on one thread, so the report does not tell of it (the journal
// does).
class Discard : public base::ReportSink, public base::ErrorTally {
 public:
  void Line(std::string_view) override {}
  void LineOnce(std::string_view, std::string_view) override {}
  bool AtTurn() override { return true; }
  void InTurn(std::function<void()> work, std::function<void()>) override { work(); }
  void Reported() override {}
  void Settled() override {}
};

// A directory taken by a thread, until the report is done with it.
struct Taken {
  std::unique_ptr<DirectoryReport> report;
  bool identified = false;
  std::optional<filesys::FileIdentity> identity;
};

// What the threads of one scan share.
class Scan {
 public:
  Scan(std::size_t count, std::size_t threads, DirectoryReport::Limits limits)
      : count_(count), threads_(threads), limits_(limits), taken_(count) {}

  // The next directory for a thread, once it may be begun; nullopt when there is none left,
  // or the scan stops.
  std::optional<std::size_t> Take() {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait(lock, [&] { return stopping_ || next_ >= count_ || next_ < reporting_ + threads_; });
    if (stopping_ || next_ >= count_) return std::nullopt;
    const std::size_t index = next_++;
    taken_[index].report = std::make_unique<DirectoryReport>(limits_);
    changed_.notify_all();
    return index;
  }
  DirectoryReport& ReportOf(std::size_t index) {
    const std::lock_guard<std::mutex> lock(lock_);
    return *taken_[index].report;
  }
  // Tells the directory's identity, and waits until no earlier directory still being scanned
  // or reported has the same one. False when the scan stops meanwhile.
  bool Identified(std::size_t index, std::optional<filesys::FileIdentity> identity) {
    std::unique_lock<std::mutex> lock(lock_);
    taken_[index].identified = true;
    taken_[index].identity = identity;
    changed_.notify_all();
    changed_.wait(lock, [&] {
      if (stopping_) return true;
      for (std::size_t earlier = reporting_; earlier < index; ++earlier) {
        const Taken& other = taken_[earlier];
        if (!other.identified) return false;
        if (identity && other.identity == identity) return false;
      }
      return true;
    });
    return !stopping_;
  }
  // The report of directory index, once a thread has taken it. Throws StopAsked when a stop
  // signal comes meanwhile.
  DirectoryReport& AwaitReport(std::size_t index) {
    std::unique_lock<std::mutex> lock(lock_);
    while (!taken_[index].report) {
      changed_.wait_for(lock, std::chrono::milliseconds(DirectoryReport::kPollEveryMs));
      if (base::StopRequested()) throw StopAsked{};
    }
    return *taken_[index].report;
  }
  // The report is done with directory index: its memory goes, and the threads may go on.
  void Reported(std::size_t index) {
    const std::lock_guard<std::mutex> lock(lock_);
    taken_[index] = Taken{};
    reporting_ = index + 1;
    changed_.notify_all();
  }
  // Stops the threads: every report is cancelled, and no directory is taken any more.
  void Stop() {
    const std::lock_guard<std::mutex> lock(lock_);
    stopping_ = true;
    for (Taken& taken : taken_) {
      if (taken.report) taken.report->Cancel();
    }
    changed_.notify_all();
  }
  // Once the threads have stopped: every piece of work that waits is given back.
  void GiveBackAll() {
    for (Taken& taken : taken_) {
      if (taken.report) taken.report->GiveBackAll();
    }
  }

 private:
  const std::size_t count_;
  const std::size_t threads_;
  const DirectoryReport::Limits limits_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Taken> taken_;
  std::size_t next_ = 0;
  std::size_t reporting_ = 0;
  bool stopping_ = false;
};

// One thread's directories, one after the other, each scanned into its report. Nothing
// escapes: a failure outside the scan's own steps is an internal error of the run's place
// in the report, as it would be on one thread.
void ScanThread(
    Scan& scan, std::size_t thread,
    const std::function<void(std::size_t, std::size_t)>& scan_one,
    const std::function<std::optional<filesys::FileIdentity>(std::size_t)>& identity) {
  while (const std::optional<std::size_t> index = scan.Take()) {
    DirectoryReport& report = scan.ReportOf(*index);
    {
      const DirectoryReport::Scanning scanning(report);
      if (scan.Identified(*index, identity(*index))) {
        try {
          base::Guard(base::kPlaceRun, [&] { scan_one(thread, *index); });
        } catch (...) {
          // Nothing that ends the run comes from here: a thread ahead counts no error.
        }
      }
    }
    report.Finish();
  }
}

}  // namespace

std::optional<int> AheadSetting() {
  const char* value = std::getenv(kAheadVariable);
  if (value == nullptr || *value == '\0') return kDefaultAhead;
  int number = 0;
  for (const char* c = value; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || number > kMostAhead) return std::nullopt;
    number = number * 10 + (*c - '0');
  }
  if (number < 1 || number > kMostAhead) return std::nullopt;
  return number;
}

std::string AheadVariableValue() {
  const char* value = std::getenv(kAheadVariable);
  return value == nullptr ? std::string() : std::string(value);
}

void ScanAhead(std::size_t count, std::size_t threads,
               const std::function<void(std::size_t thread, std::size_t index)>& scan_one,
               const std::function<std::optional<filesys::FileIdentity>(std::size_t)>& identity,
               long& folder_files) {
  // A stop signal waits while the scan runs, until what waits for its turn is given back.
  const base::StopHold hold;
  DirectoryReport::Limits limits;
  const std::uint64_t files = filesys::RaiseOpenFileLimit();
  const std::uint64_t per_directory =
      files > kFilesOfTheRun ? (files - kFilesOfTheRun) / (kFilesPerWaitingMailbox * threads) : 1;
  limits.in_turn = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(per_directory, 1, kMostWaitingPerDirectory));
  Scan scan(count, threads, limits);
  std::vector<std::thread> workers;
  for (std::size_t thread = 0; thread < threads; ++thread) {
    workers.emplace_back([&, thread] { ScanThread(scan, thread, scan_one, identity); });
  }
  const auto between = [] {
    if (base::StopRequested()) throw StopAsked{};
  };
  const auto stop = [&] {
    scan.Stop();
    for (std::thread& worker : workers) worker.join();
    Discard discard;
    base::SetReportSink(&discard);
    base::SetErrorTally(&discard);
    scan.GiveBackAll();
    base::SetErrorTally(nullptr);
    base::SetReportSink(nullptr);
  };
  try {
    for (std::size_t index = 0; index < count; ++index) {
      scan.AwaitReport(index).PlayOut(folder_files, between);
      scan.Reported(index);
    }
  } catch (const StopAsked&) {
    // The signal ends the program once the hold goes.
    stop();
    return;
  } catch (...) {
    stop();
    throw;
  }
  for (std::thread& worker : workers) worker.join();
}

}  // namespace boxmend::driver
