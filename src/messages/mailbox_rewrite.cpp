#include "messages/mailbox_rewrite.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/console.h"
#include "base/run_end.h"
#include "base/run_options.h"
#include "base/stop_signals.h"
#include "filesys/change_journal.h"
#include "filesys/copy_space.h"
#include "filesys/dos_calls.h"
#include "filesys/dos_failure.h"
#include "filesys/drives.h"
#include "filesys/file_info.h"
#include "filesys/file_traits.h"
#include "filesys/layer_operation.h"
#include "filesys/removal.h"
#include "mailbox/locked_mailbox.h"
#include "mailbox/mailbox_state.h"
#include "mailbox/pending_commit.h"
#include "messages/line_reader.h"

namespace boxmend::messages {
namespace {

using base::PrintLine;
using mailbox::LockedMailbox;

// Mail was delivered while the mailbox was busy: the server made a new NAME.FLD, and the
// busy file cannot take that name.
void ReportDelivered(const RewriteNames& names) {
  PrintLine("  + Mail arrived in " + names.folder + " while the mailbox was busy; " + names.busy +
            " stays beside it until the next run merges the two.");
}

// The busy file goes back to being NAME.FLD as it was.
void GiveBack(LockedMailbox mailbox, const RewriteNames& names, const RewriteTexts& texts,
              GiveBackLines lines) {
  if (texts.erase_lock_marker ? std::move(mailbox).Unlock() : std::move(mailbox).GiveBack()) {
    return;
  }
  if (filesys::FileInfo(names.folder)) {
    ReportDelivered(names);
    return;
  }
  switch (lines) {
    case GiveBackLines::kRenameError:
    case GiveBackLines::kRenameErrorAndHint:
      PrintLine("  + Error: Unable to rename mailbox file.");
      if (lines == GiveBackLines::kRenameErrorAndHint) {
        PrintLine("    Please manually rename " + base::Quoted(names.busy) + " as " +
                  base::Quoted(names.folder));
      }
      break;
    case GiveBackLines::kUnlockError:
      PrintLine("  + Error: unable to unlock mailbox " + names.busy);
      break;
  }
}

// The journal's record of the copy in place of the busy file, with the sizes before and after.
void JournalRewritten(const RewriteNames& names, const RewriteTexts& texts,
                      const RewriteSteps& steps) {
  filesys::JournalRecord record(texts.journal_event, names.busy);
  record.SizeBefore(names.size).SizeNow("size_after");
  if (steps.journal) steps.journal(record);
  record.Write();
}

// What was kept of the mailbox is given back first: once the mailbox is whole again a
// restore of the kept file would double the mail.
void UndoKept(const RewriteSteps& steps) {
  if (steps.kept != nullptr) steps.kept->Undo();
}

// The rewrite is given up: the copy goes when it was made, the mailbox stays whole.
void Abandon(LockedMailbox mailbox, const RewriteNames& names, const RewriteTexts& texts,
             const RewriteSteps& steps, bool created = true) {
  // Closed first, so that a program waiting for its lease goes on.
  mailbox.CloseBusy();
  UndoKept(steps);
  if (created) filesys::EraseFile(names.copy);
  GiveBack(std::move(mailbox), names, texts, texts.failed_refused);
  filesys::JournalRecord("rewrite_abandoned", names.folder).Write();
}

// The checks before the lock. False with the line that says why the rewrite is refused.
bool MayRewrite(const RewriteNames& names, const RewriteTexts& texts, bool read_only) {
  if (read_only) {
    // Replacing the file would undo what the operator asked for; so would locking it for
    // nothing, every run.
    PrintLine("  + Read-only mailbox " + names.folder + " left as it is.");
    base::VerboseLine("    (A read-only mailbox is never " + std::string(texts.rewritten) +
                        "; clear its read-only attribute to allow it.)");
    return false;
  }
  const int drive = filesys::CurrentDriveNumber();
  if (drive < 3) {
    if (!texts.floppy.empty()) PrintLine(texts.floppy);
    return false;
  }
  // Ahead of the report the drive holds what later work made, and not yet what earlier work
  // gives back: room enough now is room enough in the report's turn, too little is found
  // out in that turn (the mailbox is given back and done again then). A copy made ahead
  // leaves room for the work before it, which must not find the disk full for it.
  if (base::ReportHeldBack() &&
      filesys::DriveFreeBytes(drive) < names.size + filesys::RoomKeptForTheTurn(drive) &&
      !base::AtTurn()) {
    return false;
  }
  base::DebugLine("Checking disk space for" +
                    base::NumberText(static_cast<std::int64_t>(names.size)) +
                    " bytes available.");
  std::uint64_t free = filesys::DiskFree(drive);
  // In its turn, the room that copies made ahead of it hold is room a run on one thread
  // would still find free.
  if (free < names.size) free += filesys::RoomHeldAhead(drive);
  if (free < names.size) {
    PrintLine(std::string(texts.no_room) + names.folder);
    return false;
  }
  return true;
}

// Steps 3 and 4: the copy written and, when changed, flushed. A failure escapes, with copy
// telling whether the copy file was made. The busy file is opened in the lock's snapshot (or
// taken over open as the step before left it), and stays open and leased for the steps after
// when the copy is changed; otherwise it is closed. A busy file that another program has
// open, or opens while it is read, is given up (kAbandoned, with the line).
void CopyAndFlush(LockedMailbox& mailbox, const RewriteNames& names, const RewriteSteps& steps,
                  CopyEnd& end, std::optional<RepairedCopy>& copy) {
  bool make_now = false;
  {
    // The open and the copy's name follow the lock with nothing in between.
    const filesys::LayerOperation snapshot = mailbox.GoOn();
    mailbox.Busy();
    // Without /V no line tells of the copy, so one that would stay empty and be erased again
    // is not made; a NAME.BAK already there is emptied and erased as ever.
    make_now = base::Options.Verbose || filesys::FileInfo(names.copy);
  }
  if (mailbox.TakeLease() == filesys::LeaseTake::kOpenElsewhere) {
    mailbox.CloseBusy();
    mailbox::SayOpenElsewhere(names.folder);
    end = CopyEnd::kAbandoned;
    return;
  }
  filesys::DosFile& busy = mailbox.Busy();
  // Back at its start, its length as the lease finds it.
  busy.Rewind();
  copy.emplace(names.copy, busy, busy.Length(), make_now);
  ResetReader();
  base::DebugLine("Looking for message header number 1");
  try {
    end = steps.copy(names, busy, *copy);
  } catch (const filesys::LeaseBroken&) {
    mailbox::SayOpenElsewhere(names.folder);
    end = CopyEnd::kAbandoned;
  }
  // A copy that is not to replace the mailbox is erased unread: no flush for it.
  if (end == CopyEnd::kChanged) {
    // The kept mail's writing begins first: the copy's flush then commits both at once, and
    // the kept file's own flush finds little left to wait for.
    if (steps.kept != nullptr) steps.kept->StartSecure();
    copy->Complete();
    if (steps.kept != nullptr) steps.kept->Secure();
  }
  copy->Close();
  if (end != CopyEnd::kChanged) mailbox.CloseBusy();
}

// Steps 5 to 7, for a changed copy on the disk: one layer operation from the stamp's check
// to the bring-in and the index's erase, which follow each other with no file read or
// written in between. What the check finds of the busy file is what the traits, the replace
// and the bring-in go by; a file delivered meanwhile is refused by the bring-in's rename
// itself. The busy file is open (and leased) since step 3: the traits are read through it,
// and its lease is checked right before the replace and right after
// (filesys::DosReplaceHeld). The stop signals wait from here to the bring-in.
bool Replace(LockedMailbox mailbox, const RewriteNames& names, const RewriteTexts& texts,
             const RewriteSteps& steps) {
  const base::StopHold hold;
  const filesys::LayerOperation operation;
  if (!mailbox.Unchanged()) {
    Abandon(std::move(mailbox), names, texts, steps);
    return false;
  }
  // A busy file that DOS would not erase is refused by the replace below. Its copy must not
  // take its hidden, system or read-only attribute first: such a copy could not be erased.
  if (filesys::DosDeleteRefusal(names.busy) == base::kDosOk &&
      !filesys::CopyReplacedFileTraits(mailbox.Busy(), names.copy)) {
    PrintLine("  + Error: unable to give the copy of " + names.folder +
              " the mailbox's owner, mode and attributes; left as it was.");
    Abandon(std::move(mailbox), names, texts, steps);
    return false;
  }
  // Refused for a busy file that DOS would not erase, and for one that another program
  // opened meanwhile: it stays whole, as it was.
  if (!mailbox.ReplaceBy(names.copy)) {
    filesys::DosFile& busy = mailbox.Busy();
    if (busy.Leased() && busy.Lease() != filesys::LeaseState::kHeld) {
      mailbox::SayOpenElsewhere(names.folder);
    }
    Abandon(std::move(mailbox), names, texts, steps);
    return false;
  }
  if (steps.kept != nullptr) steps.kept->Journal(names.busy);
  JournalRewritten(names, texts, steps);
  if (!std::move(mailbox).GiveBack()) {
    // The mail is whole either way: in a dual state, or in a busy file that the next run's
    // state sweep unlocks should the operator not rename it first.
    if (filesys::FileInfo(names.folder)) {
      ReportDelivered(names);
    } else {
      PrintLine("  + Error: Unable to rename temporary mailbox file.");
      PrintLine("    Please manually rename " + base::Quoted(names.busy) + " as " +
                base::Quoted(names.folder));
    }
  }
  filesys::EraseFile(mailbox::Companion(names.folder, "IDX"));
  return true;
}

// A rewrite whose commit (on_complete, then steps 5 to 7) is handed on to the report's turn,
// with all it needs: the locked mailbox and its flushed copy, the caller's steps for the
// commit, and the journal's records that wait with the copy. Dropped uncommitted, the mailbox
// goes back as it was, what was kept of it cut back first.
class HandedOnRewrite {
 public:
  HandedOnRewrite(LockedMailbox mailbox, RewriteNames names, const RewriteTexts& texts,
                  const RewriteSteps& steps, filesys::CopySpace space)
      : pending_(std::move(mailbox), names.copy, std::move(space)),
        names_(std::move(names)),
        texts_(texts),
        records_(filesys::TakeWaitingRecords()) {
    steps_.on_complete = steps.on_complete;
    steps_.journal = steps.journal;
    steps_.kept = steps.kept;
  }
  HandedOnRewrite(const HandedOnRewrite&) = delete;
  HandedOnRewrite& operator=(const HandedOnRewrite&) = delete;
  ~HandedOnRewrite() { GiveBack(); }

  // In the report's turn, on the thread that prints it: the commit as it would have been made
  // right after the flush, its failure the caller's internal error.
  void Commit() {
    base::Guard(texts_.place, [&] {
      filesys::WaitWithNext(std::move(records_));
      if (steps_.on_complete) steps_.on_complete(names_);
      Replace(pending_.TakeForCommit(), names_, texts_, steps_);
    });
    filesys::FlushRunJournal();
  }

  // The report does not come to it: nothing of the rewrite stays.
  void GiveBack() noexcept {
    if (!pending_.waiting()) return;
    try {
      UndoKept(steps_);
    } catch (...) {
      // A kept file that cannot be cut back was named in a line.
    }
    pending_.GiveBack();
  }

 private:
  mailbox::PendingCommit pending_;
  RewriteNames names_;
  RewriteTexts texts_;
  RewriteSteps steps_;
  std::string records_;
};

// Steps 3 to 7 for the locked mailbox.
bool RewriteLocked(LockedMailbox mailbox, const RewriteNames& names, const RewriteTexts& texts,
                   const RewriteSteps& steps) {
  if (steps.announce) steps.announce(names);
  CopyEnd end = CopyEnd::kUnchanged;
  std::optional<RepairedCopy> copy;
  bool keep_refused = false;
  bool turn_missed = false;
  // On a failure the copy is unfinished and the busy file whole: the mailbox goes back as it
  // was before the failure is reported. A copy that could not be made is not this run's to
  // erase. Kept mail that cannot be written gives the rewrite up as the copy step's own
  // refusal does, its line printed. Ahead of the report, a disk that is full may not be full
  // in the report's turn, once the mailboxes before this one gave their originals' room back:
  // the mailbox is given back and done again in its turn (base::AtTurn).
  if (!base::Guard(
          texts.place,
          [&] {
            try {
              CopyAndFlush(mailbox, names, steps, end, copy);
            } catch (const KeepRefused&) {
              keep_refused = true;
              turn_missed = !base::AtTurn();
            } catch (const filesys::DosFailure& failure) {
              if (failure.dos_error != base::kDosDiskFull || base::AtTurn()) throw;
              turn_missed = true;
            }
          },
          [&](const base::StepFailure&) {
            const bool made = copy && copy->made();
            copy.reset();  // closed before it goes
            Abandon(std::move(mailbox), names, texts, steps, made);
          })) {
    return false;
  }
  const bool created = copy && copy->made();
  filesys::CopySpace space = copy ? copy->TakeSpace() : filesys::CopySpace();
  copy.reset();
  if (keep_refused || turn_missed) end = CopyEnd::kAbandoned;
  switch (end) {
    case CopyEnd::kAbandoned:
      Abandon(std::move(mailbox), names, texts, steps, created);
      return false;
    case CopyEnd::kUnchanged:
      // A copy that stopped short may have kept what it took out so far.
      UndoKept(steps);
      mailbox.CloseBusy();
      if (created) filesys::EraseFile(names.copy);
      GiveBack(std::move(mailbox), names, texts, texts.unchanged_refused);
      return false;
    case CopyEnd::kChanged:
      break;
  }
  // Past the point of no return ahead of the report: the commit waits for its turn there.
  if (base::ReportHeldBack()) {
    const auto commit = std::make_shared<HandedOnRewrite>(std::move(mailbox), names, texts,
                                                          steps, std::move(space));
    base::DoInTurn([commit] { commit->Commit(); }, [commit] { commit->GiveBack(); });
    return true;
  }
  if (steps.on_complete) steps.on_complete(names);
  return Replace(std::move(mailbox), names, texts, steps);
}

RewriteNames NamesOf(std::string_view folder_path, std::uint64_t size) {
  return {std::string(folder_path), mailbox::Companion(folder_path, "BSY"),
          mailbox::Companion(folder_path, "BAK"), size};
}

}  // namespace

bool RewriteMailbox(std::string_view folder_path, const RewriteTexts& texts,
                    const RewriteSteps& steps) {
  std::optional<LockedMailbox> locked;
  RewriteNames names = NamesOf(folder_path, 0);
  {
    // The look-up, the checks and the lock are of one snapshot, which the busy file's open
    // goes on with.
    const filesys::LayerOperation snapshot;
    if (!filesys::FileInfo(names.folder)) return false;
    names.size = filesys::InfoSize();
    if (!MayRewrite(names, texts, filesys::InfoIsReadOnly())) return false;
    locked = LockedMailbox::Lock(names.folder);
    if (!locked) {
      PrintLine("  + Error: unable to lock mailbox " + names.folder);
      return false;
    }
  }
  return RewriteLocked(std::move(*locked), names, texts, steps);
}

bool RewriteMailbox(LockedMailbox locked, const RewriteTexts& texts, const RewriteSteps& steps) {
  LockedMailbox mailbox = std::move(locked);
  const RewriteNames names = NamesOf(mailbox.folder(), mailbox.size_bytes());
  {
    // Of the snapshot the step before handed on, as a lock of its own would be.
    const filesys::LayerOperation snapshot = mailbox.GoOn();
    if (!MayRewrite(names, texts, mailbox.read_only())) {
      // Closed before the mailbox is given back, as the step that opened it would have.
      mailbox.CloseBusy();
      GiveBack(std::move(mailbox), names, texts, texts.failed_refused);
      return false;
    }
  }
  return RewriteLocked(std::move(mailbox), names, texts, steps);
}

}  // namespace boxmend::messages
