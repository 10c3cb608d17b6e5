// Write leases: the kernel's own word that no other program has a file open.
//
// A write lease (F_SETLEASE F_WRLCK) is granted only while the file has no open file
// description but the one that asks, ours included: a second descriptor of our own counts as
// another program. Once granted, any later open of the file, by anyone, breaks it: the opener
// waits in the kernel (up to /proc/sys/fs/lease-break-time seconds, 45 by default) until the
// holder lets go, and the holder sees the break coming. A change to a mailbox is made only
// under a lease, so a writer that held the mailbox from before is seen (the lease is refused)
// and one that opens it meanwhile is seen (the lease breaks) before its mail can go with a
// replaced file.
//
// These are the layer's host calls on a descriptor; DosFile (dos_file.h) is what the program
// holds a lease through.
#pragma once

namespace boxmend::filesys {

enum class LeaseTake {
  kTaken,          // the lease is ours
  kOpenElsewhere,  // another open file description of the file exists
  kUnavailable,    // the file system gives no leases (a network one), or the run may not
                   // take one on this file (not its owner, without CAP_LEASE)
};

// Takes a write lease on the file open on fd. The signal a break sends (SIGIO, which would
// end the program) is ignored from the first call on: a break is checked for, not waited for.
LeaseTake TakeWriteLease(int fd);

enum class LeaseState {
  kHeld,      // held, and nobody has opened the file since
  kBreaking,  // an opener waits for it: the change must be given up, but no other program
              // can use the file until the lease is let go
  kGone,      // no lease: let go, or taken away by the kernel when its break time ran out;
              // another program may be using the file now
};

// The lease on fd as it stands: F_GETLEASE, and where that tells no lease, the descriptor's
// entry in /proc/self/fdinfo, which still lists a lease that is breaking.
LeaseState LeaseStateOf(int fd);

// True when the lease on fd is held and no open of the file has begun since: F_GETLEASE, then
// the lease taken again, which the kernel refuses while a writer is counted as having the
// file open even before its open reaches the lease. For the moment right before a change that
// cannot be undone.
bool LeaseSoleNow(int fd);

// Lets the lease on fd go (closing the descriptor does that too). An opener waiting goes on.
void ReleaseWriteLease(int fd);

}  // namespace boxmend::filesys
