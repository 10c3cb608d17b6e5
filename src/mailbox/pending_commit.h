// A locked mailbox whose changed copy is complete and on the disk, waiting beside it for its
// commit (the copy taking the busy file's place), which another thread may make: the one that
// prints the report makes a commit in the report's order, while the thread that made the copy
// goes on ahead of it.
//
// The handle owns all the commit needs of the mailbox: the locked mailbox (its busy file open
// and leased as the copy left it), the copy's name, and the copy's room on its drive
// (filesys/copy_space.h), counted until the handle goes. One thread at a time owns it, and it
// moves whole from one to another. A handle dropped while its mailbox still waits gives it
// back as it was (GiveBack): nothing of the rewrite stays.
#pragma once

#include <string>
#include <string_view>

#include "filesys/copy_space.h"
#include "mailbox/locked_mailbox.h"

namespace boxmend::mailbox {

class PendingCommit {
 public:
  PendingCommit(LockedMailbox mailbox, std::string copy_path, filesys::CopySpace space);
  PendingCommit(PendingCommit&& other) noexcept = default;
  PendingCommit& operator=(PendingCommit&& other) = delete;
  PendingCommit(const PendingCommit&) = delete;
  PendingCommit& operator=(const PendingCommit&) = delete;
  // A mailbox that still waits is given back.
  ~PendingCommit();

  // True while the mailbox waits: neither taken for its commit nor given back.
  bool waiting() const { return mailbox_.held(); }
  const std::string& copy() const { return copy_; }

  // The locked mailbox for its commit, the copy beside it as it waits; the copy's room stays
  // counted until this handle goes.
  LockedMailbox TakeForCommit() { return std::move(mailbox_); }

  // The mailbox goes back as it was: the busy file closed (its lease let go), the copy
  // erased, NAME.BSY back to NAME.FLD (LockedMailbox::GiveBack). Nothing is printed: what
  // cannot be undone (a copy that will not go, a NAME.FLD that mail made meanwhile) is what
  // the next run's state sweep puts right. Nothing when the mailbox no longer waits.
  void GiveBack() noexcept;

 private:
  LockedMailbox mailbox_;
  std::string copy_;
  filesys::CopySpace space_;
};

}  // namespace boxmend::mailbox
