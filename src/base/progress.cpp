#include "base/progress.h"

#include <unistd.h>

#include <cerrno>

#include "base/console.h"

namespace boxmend::base {
namespace {

constexpr std::uint64_t kRefreshEvery = std::uint64_t{1} << 20;
constexpr auto kDrawEvery = std::chrono::milliseconds(250);
// Carriage return, then erase to the end of the line: the indicator is drawn over itself.
constexpr std::string_view kStartOfLine = "\r\x1b[K";

void WriteError(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // An indicator that cannot be drawn must not stop the work.
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Longer names are shown by their end, so that the line fits a terminal's width.
constexpr std::size_t kLongestName = 48;

// The name as the terminal may show it: no control characters that could drive it.
std::string Printable(std::string_view text) {
  if (text.size() > kLongestName) text = text.substr(text.size() - (kLongestName - 3));
  std::string shown = text.size() < kLongestName ? "" : "...";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    shown.push_back(byte < 32 || byte == 127 ? '?' : c);
  }
  return shown;
}

}  // namespace

Progress::Progress(std::string_view mailbox, std::uint64_t total)
    : mailbox_(Printable(mailbox)), total_(total) {
  // Only the thread that prints the report draws: one that works ahead would draw over it.
  active_ = total > kProgressThreshold && !ReportHeldBack() && ::isatty(STDERR_FILENO) == 1;
  if (!active_) return;
  start_ = std::chrono::steady_clock::now();
  next_refresh_ = kRefreshEvery;
}

Progress::~Progress() { Clear(); }

void Progress::Refresh(std::uint64_t done) {
  next_refresh_ = done + kRefreshEvery;
  const auto now = std::chrono::steady_clock::now();
  if (drawn_ && now - last_draw_ < kDrawEvery) return;
  last_draw_ = now;
  drawn_ = true;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const auto percent = static_cast<std::int64_t>(done >= total_ ? 100 : done * 100 / total_);
  const auto rate =
      static_cast<std::int64_t>(seconds > 0 ? static_cast<double>(done) / 1e6 / seconds : 0);
  std::string line(kStartOfLine);
  line += mailbox_ + "  " + PlainNumber(percent) + " %  " + PlainNumber(rate) + " MB/s";
  WriteError(line);
}

void Progress::Clear() {
  if (!drawn_) return;
  drawn_ = false;
  WriteError(kStartOfLine);
}

}  // namespace boxmend::base
