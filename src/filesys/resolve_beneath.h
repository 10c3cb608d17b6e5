// Host paths opened beneath their drive's root, so that no link, whenever it is swapped in,
// leads the layer out of the drive. Inside the layer only.
//
// The layer names host entries by host paths built from a drive's root (dos_paths.h), but it
// never hands such a path to a host call that opens, creates, renames or erases: the path is
// taken relative to the root of the deepest drive that holds it and opened beneath that root's
// descriptor in one call that the kernel checks (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_MAGICLINKS). A link that stays inside the drive is followed as the host follows
// it; the kernel refuses an absolute link even when its target lies inside the drive, and
// such a path is walked again one component at a time, each component opened without
// following beneath the directory opened before it, each link read from its own descriptor
// and an absolute target taken on from the drive's root when it names a place inside it.
// Either way no component is ever reached from outside the drive's root.
//
// A descriptor opened here is for the one service that asked for it: a directory moved out of
// the drive later would take a descriptor held longer with it.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <string>

namespace boxmend::filesys {

// Opens host_path beneath its drive's root with open(2) flags and mode (O_CLOEXEC is added).
// With O_NOFOLLOW the last component is not followed (ELOOP when it is a link, unless O_PATH
// is among flags). The descriptor, or -1 with errno: EXDEV when the path, or a link on the
// way (the last component too, when it is followed), leads out of the drive, or host_path lies
// on no drive; otherwise what the host answers (ENOENT, ENOTDIR, ELOOP, EACCES, ...).
int OpenBeneath(const std::string& host_path, int flags, mode_t mode = 0);

// The directory host_dir opened beneath its drive's root for reading its entries (through the
// host-call table's read_dir; close it with close_dir). nullptr with errno on failure, as
// OpenBeneath.
DIR* OpenDirBeneath(const std::string& host_dir);

// A directory opened beneath its drive's root (O_PATH), for a call that acts on one of its
// entries by name. Closed when it goes.
class BeneathDir {
 public:
  explicit BeneathDir(const std::string& host_dir);
  ~BeneathDir();
  BeneathDir(const BeneathDir&) = delete;
  BeneathDir& operator=(const BeneathDir&) = delete;

  // The descriptor; -1 when the directory could not be opened, with error() the errno.
  int fd() const { return fd_; }
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace boxmend::filesys
