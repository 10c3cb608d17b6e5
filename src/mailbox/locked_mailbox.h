// A mailbox this run has locked, with everything that goes with the lock, in one handle that
// has one owner at a time: a phase that changes a mailbox takes the handle, and dropping it
// gives the mailbox back.
//
// What the handle holds and why:
//   - the names: NAME.FLD as the caller spelled it, and NAME.BSY, which it is while locked
//     (mail that arrives meanwhile makes a new NAME.FLD, which the server delivers into);
//   - the busy file's size and read-only attribute, as the lock (or the step before, PassOn)
//     found them;
//   - the layer's snapshot of the lock (filesys/layer_operation.h), which the next step goes
//     on with when nothing else read the store in between (GoOn): the lock has just read the
//     busy file's name and directory;
//   - the busy file, once opened (Busy), with its stamp as the open found it (Unchanged) and
//     its write lease once taken (TakeLease, filesys/file_lease.h);
//   - whether it still holds the mailbox: every end below consumes the handle, closing the
//     busy file first (which lets its lease go), as the step that opened it would have.
//
// The ends: GiveBack (NAME.FLD again; also what dropping the handle does), Unlock (NAME.FLD,
// its lock marker NAME.LCK erased first), SetAside (NAME.BAD), BringIn (a copy becomes
// NAME.FLD in the busy file's stead) and Leave (nothing renamed: the busy file is gone, or
// stays for the next run's state sweep). Each is Box's (mailbox_state.h), with its journal
// record: a mailbox given back unchanged leaves none. An end whose rename is refused leaves
// NAME.BSY for the next run's state sweep, which unlocks it or merges it with a NAME.FLD that
// mail made meanwhile. A copy may take the busy file's place while the lock is held
// (ReplaceBy): the copy is then NAME.BSY under the same lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "filesys/dos_file.h"
#include "filesys/file_stamp.h"
#include "filesys/layer_operation.h"

namespace boxmend::mailbox {

class LockedMailbox {
 public:
  // Locks the mailbox folder_path (NAME.FLD becomes NAME.BSY, Box(kBoxLock)), in the caller's
  // layer operation. Nothing when the lock is refused (Box's verbose lines say why).
  static std::optional<LockedMailbox> Lock(std::string_view folder_path);

  LockedMailbox(LockedMailbox&& other) noexcept;
  // Gives back the mailbox this handle holds, then takes other's.
  LockedMailbox& operator=(LockedMailbox&& other) noexcept;
  LockedMailbox(const LockedMailbox&) = delete;
  LockedMailbox& operator=(const LockedMailbox&) = delete;
  // A handle that still holds its mailbox gives it back (GiveBack).
  ~LockedMailbox();

  // The names stay as they are after an end, for the lines that tell of it.
  const std::string& folder() const { return folder_; }
  const std::string& busy() const { return busy_; }
  std::uint64_t size_bytes() const { return size_bytes_; }
  bool read_only() const { return read_only_; }
  // False once an end has consumed the handle.
  bool held() const { return held_; }

  // Goes on with the snapshot of the lock (or of PassOn) for as long as the answer lives:
  // for the steps that follow it at once.
  [[nodiscard]] filesys::LayerOperation GoOn() const;

  // The busy file, open: as it is when it is open already, else opened for reading now (in
  // the lock's snapshot when nothing came in between). Throws DosFailure.
  filesys::DosFile& Busy();
  // The busy file opened anew with access, the one open closed first. Throws DosFailure.
  filesys::DosFile& Reopen(filesys::DosFile::Access access);
  bool BusyOpen() const { return file_.has_value(); }
  // Closes the busy file (its lease let go; bytes written through it are written on a
  // best-effort basis, so a caller that wrote closes it through Busy() first); the lock stays.
  void CloseBusy();
  // The busy file's write lease, taken through its open handle (DosFile::TakeLease).
  filesys::LeaseTake TakeLease();

  // True when the busy file, looked up by name, is still the file the last open opened, with
  // the size and times the open found: nothing wrote to it since (a writer that held it open
  // from before the lock). False otherwise, or when it was never opened, with the line that
  // says the mailbox is left as it was.
  bool Unchanged() const;

  // The copy copy_path takes the busy file's place in one rename, while the busy file is
  // held open (ReplaceMailbox). True when the copy is NAME.BSY now, under the same lock; the
  // original's descriptor is let go (and its lease with it). False with both as they were,
  // the busy file still open (its Lease() tells whether another program opened it).
  bool ReplaceBy(std::string_view copy_path);

  // The step after this one is to hold the mailbox on: everything Unlock would check and
  // do but the rename (mailbox_state.h UnlockWouldBeMade). True when the unlock would have
  // been made: the lock stays, with the busy file's size and attribute as found now and this
  // snapshot for the step after (the busy file stays open when it is). False when it would
  // have been refused: the handle is spent, the mailbox left busy as a refused unlock leaves it.
  bool PassOn();

  // The ends; each consumes the handle and answers Box's answer.
  bool GiveBack() &&;
  bool Unlock() &&;
  bool SetAside() &&;
  // The copy copy_path (which holds the whole mailbox) becomes NAME.FLD, its lock marker
  // erased first (Box(kBoxUnlock, copy_path)).
  bool BringIn(std::string_view copy_path) &&;
  void Leave() &&;

 private:
  LockedMailbox(std::string folder, std::string busy);
  void TakeFrom(LockedMailbox& other) noexcept;
  void GiveBackIfHeld() noexcept;
  // Closes the busy file and marks the handle spent.
  void Release();
  bool End(int option, std::string_view path);

  std::string folder_;
  std::string busy_;
  std::uint64_t size_bytes_ = 0;
  bool read_only_ = false;
  filesys::LayerSnapshot snapshot_;
  std::optional<filesys::DosFile> file_;
  std::optional<filesys::FileStamp> stamp_;  // the last open's, before anything was read
  bool held_ = false;
};

// The line for a mailbox that another program has open: "  + Mailbox " + folder_path +
// " is open in another program; left as it is."
void SayOpenElsewhere(std::string_view folder_path);

}  // namespace boxmend::mailbox
