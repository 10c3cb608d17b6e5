#include "filesys/file_lease.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <string>

#include "filesys/host_calls.h"

namespace boxmend::filesys {
namespace {

// The break of a lease sends its holder SIGIO, whose default action ends the program. The
// lease is checked instead; the signal is not needed.
void IgnoreBreakSignal() {
  static const bool ignored = [] {
    ::signal(SIGIO, SIG_IGN);
    return true;
  }();
  (void)ignored;
}

// True when /proc/self/fdinfo of fd lists a lease, active or breaking.
bool FdInfoListsLease(int fd) {
  const std::string path = "/proc/self/fdinfo/" + std::to_string(fd);
  const int info = Host().open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (info < 0) return false;
  std::string text;
  char buffer[1024];
  for (;;) {
    const ssize_t got =
        Host().read_at(info, buffer, sizeof buffer, static_cast<off_t>(text.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  Host().close(info);
  return text.find(" LEASE ") != std::string::npos;
}

}  // namespace

LeaseTake TakeWriteLease(int fd) {
  IgnoreBreakSignal();
  if (Host().control_fd(fd, F_SETLEASE, F_WRLCK) == 0) return LeaseTake::kTaken;
  return errno == EAGAIN ? LeaseTake::kOpenElsewhere : LeaseTake::kUnavailable;
}

LeaseState LeaseStateOf(int fd) {
  if (Host().control_fd(fd, F_GETLEASE, 0) == F_WRLCK) return LeaseState::kHeld;
  return FdInfoListsLease(fd) ? LeaseState::kBreaking : LeaseState::kGone;
}

bool LeaseSoleNow(int fd) {
  return Host().control_fd(fd, F_GETLEASE, 0) == F_WRLCK &&
         Host().control_fd(fd, F_SETLEASE, F_WRLCK) == 0;
}

void ReleaseWriteLease(int fd) { (void)Host().control_fd(fd, F_SETLEASE, F_UNLCK); }

}  // namespace boxmend::filesys
