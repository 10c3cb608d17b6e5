// The progress indicator of long work on one mailbox: one line on standard error, drawn
// over and over in place and cleared when the mailbox is done. Standard output, the report,
// never sees it. Console floor: includes nothing of the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace boxmend::base {

// Mailboxes up to this size are done before an indicator would tell anything.
constexpr std::uint64_t kProgressThreshold = std::uint64_t{64} << 20;

class Progress {
 public:
  // mailbox: the name shown; total: the bytes the work goes through. Draws nothing at all
  // unless total is above kProgressThreshold and standard error is a terminal, nor in a
  // thread that works ahead of the report (console.h, ReportHeldBack).
  Progress(std::string_view mailbox, std::uint64_t total);
  ~Progress();  // clears the line when one was drawn
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // done: the bytes gone through so far. Cheap enough for every line: the clock is asked
  // only once per mebibyte, and the line redrawn at most four times a second.
  void Advance(std::uint64_t done) {
    if (done >= next_refresh_) Refresh(done);
  }
  // True when the indicator is drawn on standard error.
  bool active() const { return active_; }

 private:
  void Refresh(std::uint64_t done);
  void Clear();

  std::string mailbox_;
  std::uint64_t total_;
  bool active_ = false;
  bool drawn_ = false;
  std::uint64_t next_refresh_ = UINT64_MAX;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace boxmend::base
