#include "driver/directory_report.h"

#include <chrono>
#include <utility>
#include <vector>

namespace boxmend::driver {
namespace {

thread_local DirectoryReport* current_report = nullptr;

}  // namespace

DirectoryReport::DirectoryReport(Limits limits) : limits_(limits) {}

DirectoryReport* DirectoryReport::Current() { return current_report; }

DirectoryReport::Scanning::Scanning(DirectoryReport& report) {
  current_report = &report;
  base::SetReportSink(&report);
  base::SetErrorTally(&report);
}

DirectoryReport::Scanning::~Scanning() {
  base::SetErrorTally(nullptr);
  base::SetReportSink(nullptr);
  current_report = nullptr;
}

void DirectoryReport::Push(Entry entry, bool bypass) {
  std::unique_lock<std::mutex> lock(lock_);
  if (cancelled_ || (dropping_ && !bypass)) {
    lock.unlock();
    if (entry.give_back) entry.give_back();
    return;
  }
  if (!bypass) {
    changed_.wait(lock, [&] {
      return cancelled_ || (bytes_ <= limits_.bytes && in_turn_ <= limits_.in_turn);
    });
    if (cancelled_) {
      lock.unlock();
      if (entry.give_back) entry.give_back();
      return;
    }
  }
  bytes_ += entry.Bytes();
  if (entry.kind == Entry::Kind::kInTurn) ++in_turn_;
  entries_.push_back(std::move(entry));
  ++pushed_;
  changed_.notify_all();
}

void DirectoryReport::Line(std::string_view text) {
  Entry entry;
  entry.text.assign(text);
  Push(std::move(entry));
}

void DirectoryReport::LineOnce(std::string_view key, std::string_view text) {
  Entry entry;
  entry.kind = Entry::Kind::kLineOnce;
  entry.text.assign(key).append(text);
  entry.key_size = key.size();
  Push(std::move(entry));
}

bool DirectoryReport::AtTurn() {
  std::vector<Entry> dropped;
  {
    const std::lock_guard<std::mutex> lock(lock_);
    if (dropping_) return false;
    if (!cancelled_ && played_ >= mailbox_) return true;
    dropping_ = true;
    // Nothing from the mailbox's beginning on was taken to be played out: the report has not
    // come there yet. What it left is dropped.
    while (pushed_ > mailbox_ && pushed_ > popped_) {
      bytes_ -= entries_.back().Bytes();
      if (entries_.back().kind == Entry::Kind::kInTurn) --in_turn_;
      dropped.push_back(std::move(entries_.back()));
      entries_.pop_back();
      --pushed_;
    }
    changed_.notify_all();
  }
  for (Entry& entry : dropped) {
    if (entry.give_back) entry.give_back();
  }
  return false;
}

void DirectoryReport::InTurn(std::function<void()> work, std::function<void()> give_back) {
  Entry entry;
  entry.kind = Entry::Kind::kInTurn;
  entry.work = std::move(work);
  entry.give_back = std::move(give_back);
  Push(std::move(entry));
}

void DirectoryReport::Mark(Entry::Kind kind) {
  Entry entry;
  entry.kind = kind;
  Push(std::move(entry));
}

void DirectoryReport::Reported() { Mark(Entry::Kind::kReported); }

void DirectoryReport::Settled() { Mark(Entry::Kind::kSettled); }

void DirectoryReport::FolderFile() { Mark(Entry::Kind::kFolderFile); }

void DirectoryReport::BeginMailbox() {
  const std::lock_guard<std::mutex> lock(lock_);
  mailbox_ = pushed_;
  dropping_ = false;
}

void DirectoryReport::EndMailbox(std::function<void()> redo) {
  bool missed = false;
  {
    const std::lock_guard<std::mutex> lock(lock_);
    missed = dropping_;
    dropping_ = false;
  }
  if (!missed) return;
  Entry entry;
  entry.kind = Entry::Kind::kRedo;
  entry.work = std::move(redo);
  Push(std::move(entry), true);
}

bool DirectoryReport::TurnMissed() const {
  const std::lock_guard<std::mutex> lock(lock_);
  return dropping_;
}

void DirectoryReport::Finish() {
  const std::lock_guard<std::mutex> lock(lock_);
  finished_ = true;
  changed_.notify_all();
}

bool DirectoryReport::Cancelled() const {
  const std::lock_guard<std::mutex> lock(lock_);
  return cancelled_;
}

void DirectoryReport::PlayOut(long& folder_files, const std::function<void()>& between) {
  // The third internal error came: the run ends where its step's way back is done.
  bool ending = false;
  for (;;) {
    Entry entry;
    {
      std::unique_lock<std::mutex> lock(lock_);
      while (entries_.empty() && !finished_ && !cancelled_) {
        if (changed_.wait_for(lock, std::chrono::milliseconds(kPollEveryMs)) ==
            std::cv_status::timeout) {
          lock.unlock();
          between();
          lock.lock();
        }
      }
      if (cancelled_ || entries_.empty()) return;
      entry = std::move(entries_.front());
      entries_.pop_front();
      ++popped_;
      bytes_ -= entry.Bytes();
      if (entry.kind == Entry::Kind::kInTurn) --in_turn_;
      changed_.notify_all();
    }
    switch (entry.kind) {
      case Entry::Kind::kLine:
        base::PrintLine(entry.text);
        break;
      case Entry::Kind::kLineOnce:
        base::PrintLineOnce(std::string_view(entry.text).substr(0, entry.key_size),
                            std::string_view(entry.text).substr(entry.key_size));
        break;
      case Entry::Kind::kReported:
        ending = base::CountInternalError() || ending;
        break;
      case Entry::Kind::kSettled:
        if (ending) throw base::RunEnd{base::RunEnd::kTooManyInternalErrors};
        break;
      case Entry::Kind::kFolderFile:
        ++folder_files;
        break;
      case Entry::Kind::kInTurn:
        if (ending) {
          entry.give_back();
        } else {
          entry.work();
        }
        break;
      case Entry::Kind::kRedo:
        if (!ending) entry.work();
        break;
    }
    const std::lock_guard<std::mutex> lock(lock_);
    ++played_;
    changed_.notify_all();
  }
}

void DirectoryReport::Cancel() {
  const std::lock_guard<std::mutex> lock(lock_);
  cancelled_ = true;
  changed_.notify_all();
}

void DirectoryReport::GiveBackAll() {
  std::deque<Entry> waiting;
  {
    const std::lock_guard<std::mutex> lock(lock_);
    waiting.swap(entries_);
    bytes_ = 0;
    in_turn_ = 0;
  }
  for (Entry& entry : waiting) {
    if (!entry.give_back) continue;
    try {
      entry.give_back();
    } catch (...) {
      // A give-back that fails leaves what the next run's state sweep puts right.
    }
  }
}

}  // namespace boxmend::driver
