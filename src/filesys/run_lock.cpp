/*
 * Opens the control file by its host path and tries flock once; the open descriptor carries the
 * lock until the destructor closes it.
 */
#include "filesys/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <optional>
#include <string>

#include "filesys/dos_paths.h"
#include "filesys/host_calls.h"
#include "filesys/resolve_beneath.h"

namespace boxmend::filesys {

RunLock::RunLock(std::string_view control_dos_path) {
  const std::optional<std::string> host_path = HostPathOf(control_dos_path);
  if (!host_path) return;
  // Read access is enough for flock, and the file is never written.
  fd_ = OpenBeneath(*host_path, O_RDONLY | O_NONBLOCK);
  if (fd_ < 0) return;
  if (Host().lock_fd(fd_, LOCK_EX | LOCK_NB) == 0) {
    state_ = State::kHeld;
    return;
  }
  // errno is read before the close, which could overwrite it and turn a taken lock into
  // kNotOffered.
  state_ = errno == EWOULDBLOCK ? State::kTaken : State::kNotOffered;
  Host().close(fd_);
  fd_ = -1;
}

RunLock::~RunLock() {
  if (fd_ >= 0) Host().close(fd_);
}

}  // namespace boxmend::filesys
