#include "mailbox/pending_commit.h"

#include <utility>

#include "filesys/removal.h"

namespace boxmend::mailbox {

PendingCommit::PendingCommit(LockedMailbox mailbox, std::string copy_path, filesys::CopySpace space)
    : mailbox_(std::move(mailbox)), copy_(std::move(copy_path)), space_(std::move(space)) {}

PendingCommit::~PendingCommit() {
  GiveBack();
}

void PendingCommit::GiveBack() noexcept {
  if (!mailbox_.held()) return;
  // Closed first, so that a program waiting for its lease goes on; the copy is erased while
  // the lock still holds the mailbox.
  try {
    mailbox_.CloseBusy();
    filesys::EraseFile(copy_);
  } catch (...) {
    // A copy left beside the busy file is erased by the next run's state sweep.
  }
  try {
    std::move(mailbox_).GiveBack();
  } catch (...) {
    // A busy file left is unlocked by the next run's state sweep.
  }
  space_ = filesys::CopySpace();
}

}  // namespace boxmend::mailbox
