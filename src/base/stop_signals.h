// The signals that stop a run (SIGINT, SIGTERM, SIGHUP). They end it as by default, with the
// terminal put back first; a step that must not be cut in two (a merge, the replace of a
// mailbox by its copy) holds them until it has ended or undone what it began.
#pragma once

namespace boxmend::base {

// Catches the stop signals from now on (once a run begins). A signal the program was started
// to ignore stays ignored.
void CatchStopSignals();

// While one lives, a stop signal waits; when the last one ends, a signal that came meanwhile
// ends the program there, as it would have at once. Holds nest.
class StopHold {
 public:
  StopHold();
  ~StopHold();
  StopHold(const StopHold&) = delete;
  StopHold& operator=(const StopHold&) = delete;
};

// True when a stop signal is waiting for the holds to end: a long step may give up early, so
// that the run ends soon.
bool StopRequested();

}  // namespace boxmend::base
