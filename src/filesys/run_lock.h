// One run at a time per store: the run holds an advisory lock on the mail server's control
// file from the moment it has found it to its end. A second run over the same store (the same
// control file, however its path is spelled or its drive mapped) finds the lock taken and
// ends before it touches anything. No file is made for it: the lock lives on an open
// descriptor of the control file (flock), and the host lets it go with the process, however
// the run ends.
#pragma once

#include <string_view>

namespace boxmend::filesys {

class RunLock {
 public:
  enum class State {
    kHeld,       // this run holds the lock
    kTaken,      // another process holds it: another run is at work on the store
    kNotOffered, // the file system gives no such locks (or the file could not be opened):
                 // the run goes on without one
  };

  // Takes the lock on the control file control_dos_path (an existing file; a link to a file
  // of its drive is followed), without waiting.
  explicit RunLock(std::string_view control_dos_path);
  ~RunLock();  // lets it go
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  State state() const { return state_; }

 private:
  int fd_ = -1;
  State state_ = State::kNotOffered;
};

}  // namespace boxmend::filesys
