#include "base/stop_signals.h"

#include <signal.h>

#include <atomic>
#include <initializer_list>

#include "base/keyboard.h"

namespace boxmend::base {
namespace {

// Atomic, lock-free, so that the handler may look at them and any thread may hold the signals.
std::atomic<int> held{0};     // how many holds live
std::atomic<int> waiting{0};  // the stop signal that came while held (0: none)
static_assert(std::atomic<int>::is_always_lock_free);

// The terminal must not stay without echo: put it back, then let the signal end the program
// as it would have. Raised from within the handler, the signal is blocked until the handler
// returns, and then takes its default action.
void EndBySignal(int signal_number) {
  RestoreKeyboard();
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

void OnStopSignal(int signal_number) {
  if (held.load() > 0) {
    int none = 0;
    waiting.compare_exchange_strong(none, signal_number);
    return;
  }
  EndBySignal(signal_number);
}

}  // namespace

void CatchStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  ::sigemptyset(&action.sa_mask);
  // A held signal must not make a read or write of the step fail half way.
  action.sa_flags = SA_RESTART;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction before {};
    if (::sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    ::sigaction(signal_number, &action, nullptr);
  }
}

StopHold::StopHold() { ++held; }

StopHold::~StopHold() {
  if (--held > 0 || waiting.load() == 0) return;
  const int signal_number = waiting.exchange(0);
  if (signal_number != 0) EndBySignal(signal_number);
}

bool StopRequested() { return waiting.load() != 0; }

}  // namespace boxmend::base
