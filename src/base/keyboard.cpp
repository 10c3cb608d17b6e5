#include "base/keyboard.h"

#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/console.h"

namespace boxmend::base {
namespace {

constexpr char kEscape = 27;
// A poll of the terminal costs a system call; the scan asks between every two lines, so the
// terminal is polled only this often. An Escape is still seen long before a person could
// tell.
constexpr long kPollIntervalNs = 10'000'000;

enum class Terminal { kUnknown, kNone, kReady };

Terminal terminal = Terminal::kUnknown;
struct termios saved_mode {};
volatile sig_atomic_t mode_changed = 0;
long long last_poll_ns = -1;

void PutModeBack() {
  if (mode_changed) {
    // A program sent to the background meanwhile would be stopped by SIGTTOU here.
    sigset_t block, old;
    ::sigemptyset(&block);
    ::sigaddset(&block, SIGTTOU);
    ::sigprocmask(SIG_BLOCK, &block, &old);
    // TCSANOW: keys typed meanwhile stay in the buffer.
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    mode_changed = 0;
  }
}

bool InForeground() { return ::tcgetpgrp(STDIN_FILENO) == ::getpgrp(); }

bool SetUp() {
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_mode) != 0) return false;
  // A run ended by a stop signal puts the terminal back on its way out (stop_signals.h).
  std::atexit(RestoreKeyboard);
  return true;
}

// Non-canonical and without echo, reads that never wait. Changing the mode with TCSANOW
// never throws away typed-ahead keys, which count as a BIOS keyboard buffer's would.
bool EnterKeyMode() {
  if (mode_changed) return true;
  struct termios key_mode = saved_mode;
  key_mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  key_mode.c_cc[VMIN] = 0;
  key_mode.c_cc[VTIME] = 0;
  // Marked changed before the change: a signal that lands right after it must find the mark
  // and put the terminal back. Putting back a mode that was never changed does no harm.
  mode_changed = 1;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &key_mode) != 0) {
    mode_changed = 0;
    return false;
  }
  return true;
}

long long NowNs() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

}  // namespace

bool EscapePressed(KeyPoll poll) {
  // A key is for the mailbox on the screen, never for one worked on ahead of the report.
  if (ReportHeldBack()) return false;
  if (terminal == Terminal::kUnknown) terminal = SetUp() ? Terminal::kReady : Terminal::kNone;
  if (terminal == Terminal::kNone) return false;
  const long long now = NowNs();
  if (poll == KeyPoll::kWhenDue && last_poll_ns >= 0 && now - last_poll_ns < kPollIntervalNs) {
    return false;
  }
  last_poll_ns = now;
  // A program in the background would be stopped by touching the terminal; it has no keys.
  if (!InForeground() || !EnterKeyMode()) return false;
  char key = 0;
  ssize_t got;
  do {
    got = ::read(STDIN_FILENO, &key, 1);
  } while (got < 0 && errno == EINTR);
  return got == 1 && key == kEscape;
}

bool KeysMayCome() { return ::isatty(STDIN_FILENO) == 1; }

Answer AskOnTerminal(std::string_view question) {
  if (!::isatty(STDIN_FILENO) || !InForeground()) return Answer::kNoTerminal;
  // The answer is read as the terminal gives it, a line at a time, with echo.
  PutModeBack();
  while (!question.empty()) {
    const ssize_t put = ::write(STDERR_FILENO, question.data(), question.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    question.remove_prefix(static_cast<std::size_t>(put));
  }
  std::string answer;
  char byte = 0;
  while (true) {
    const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1 || byte == '\n') break;
    if (answer.size() < 80) answer += byte;
  }
  const std::size_t first = answer.find_first_not_of(" \t");
  const bool yes = first != std::string::npos && (answer[first] == 'y' || answer[first] == 'Y');
  return yes ? Answer::kYes : Answer::kNo;
}

void RestoreKeyboard() { PutModeBack(); }

}  // namespace boxmend::base
