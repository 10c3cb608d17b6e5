#include "mailbox/locked_mailbox.h"

#include <utility>

#include "base/console.h"
#include "filesys/file_info.h"
#include "mailbox/mailbox_state.h"

namespace boxmend::mailbox {

using filesys::DosFile;

std::optional<LockedMailbox> LockedMailbox::Lock(std::string_view folder_path) {
  if (!Box(kBoxLock, folder_path)) return std::nullopt;
  LockedMailbox mailbox{std::string(folder_path), Companion(folder_path, "BSY")};
  // Box's last read was of the busy file, and this snapshot is the one it read it in.
  mailbox.size_bytes_ = filesys::InfoSize();
  mailbox.read_only_ = filesys::InfoIsReadOnly();
  mailbox.snapshot_ = filesys::LayerSnapshot::Last();
  return mailbox;
}

LockedMailbox::LockedMailbox(std::string folder, std::string busy)
    : folder_(std::move(folder)), busy_(std::move(busy)), held_(true) {}

LockedMailbox::LockedMailbox(LockedMailbox&& other) noexcept {
  TakeFrom(other);
}

LockedMailbox& LockedMailbox::operator=(LockedMailbox&& other) noexcept {
  if (this != &other) {
    GiveBackIfHeld();
    TakeFrom(other);
  }
  return *this;
}

LockedMailbox::~LockedMailbox() {
  GiveBackIfHeld();
}

void LockedMailbox::TakeFrom(LockedMailbox& other) noexcept {
  folder_ = std::move(other.folder_);
  busy_ = std::move(other.busy_);
  size_bytes_ = other.size_bytes_;
  read_only_ = other.read_only_;
  snapshot_ = other.snapshot_;
  file_ = std::move(other.file_);
  other.file_.reset();
  stamp_ = other.stamp_;
  held_ = std::exchange(other.held_, false);
}

void LockedMailbox::GiveBackIfHeld() noexcept {
  if (!held_) return;
  // Dropped unused: the mailbox goes back to the server. A give-back that cannot be made
  // leaves the busy file for the next run's state sweep.
  try {
    std::move(*this).GiveBack();
  } catch (...) {
    held_ = false;
  }
}

filesys::LayerOperation LockedMailbox::GoOn() const {
  return filesys::LayerOperation(snapshot_);
}

DosFile& LockedMailbox::Busy() {
  if (!file_) {
    // Right after the lock, which has just read the busy file's name.
    const filesys::LayerOperation snapshot(snapshot_);
    file_.emplace(DosFile::Open(busy_, DosFile::Access::kRead));
    stamp_ = file_->OpenedStamp();
  }
  return *file_;
}

DosFile& LockedMailbox::Reopen(DosFile::Access access) {
  CloseBusy();
  file_.emplace(DosFile::Open(busy_, access));
  stamp_ = file_->OpenedStamp();
  return *file_;
}

void LockedMailbox::CloseBusy() {
  file_.reset();
}

filesys::LeaseTake LockedMailbox::TakeLease() {
  return Busy().TakeLease();
}

bool LockedMailbox::Unchanged() const {
  if (stamp_ && filesys::StampOf(busy_) == stamp_) return true;
  base::PrintLine("  + Mailbox " + folder_ + " was written to while it was busy; left as it was.");
  return false;
}

bool LockedMailbox::ReplaceBy(std::string_view copy_path) {
  if (!file_ || !ReplaceMailbox(copy_path, *file_)) return false;
  // The original has gone: its descriptor is let go, and with it the lease.
  file_.reset();
  stamp_.reset();
  return true;
}

bool LockedMailbox::PassOn() {
  if (!UnlockWouldBeMade(busy_)) {
    Release();
    return false;
  }
  size_bytes_ = filesys::InfoSize();
  read_only_ = filesys::InfoIsReadOnly();
  snapshot_ = filesys::LayerSnapshot::Last();
  return true;
}

void LockedMailbox::Release() {
  CloseBusy();
  held_ = false;
}

bool LockedMailbox::End(int option, std::string_view path) {
  Release();
  return Box(option, path);
}

bool LockedMailbox::GiveBack() && {
  return End(kBoxActivate, busy_);
}

bool LockedMailbox::Unlock() && {
  return End(kBoxUnlock, busy_);
}

bool LockedMailbox::SetAside() && {
  return End(kBoxMarkBad, busy_);
}

bool LockedMailbox::BringIn(std::string_view copy_path) && {
  return End(kBoxUnlock, copy_path);
}

void LockedMailbox::Leave() && {
  Release();
}

void SayOpenElsewhere(std::string_view folder_path) {
  base::PrintLine("  + Mailbox " + std::string(folder_path) +
                  " is open in another program; left as it is.");
}

}  // namespace boxmend::mailbox
