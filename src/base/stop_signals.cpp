#include "base/stop_signals.h"

#include <signal.h>

#include <initializer_list>

#include "base/keyboard.h"

namespace boxmend::base {
namespace {

volatile sig_atomic_t held = 0;     // how many holds live
volatile sig_atomic_t waiting = 0;  // the stop signal that came while held (0: none)

// The terminal must not stay without echo: put it back, then let the signal end the program
// as it would have. Raised from within the handler, the signal is blocked until the handler
// returns, and then takes its default action.
void EndBySignal(int signal_number) {
  RestoreKeyboard();
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

void OnStopSignal(int signal_number) {
  if (held > 0) {
    if (waiting == 0) waiting = signal_number;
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

StopHold::StopHold() { held = held + 1; }

StopHold::~StopHold() {
  held = held - 1;
  if (held > 0 || waiting == 0) return;
  const int signal_number = waiting;
  waiting = 0;
  EndBySignal(signal_number);
}

bool StopRequested() { return waiting != 0; }

}  // namespace boxmend::base
