#include "messages/mailbox_rewrite.h"

#include <optional>
#include <utility>

#include "base/console.h"
#include "base/run_end.h"
#include "base/run_options.h"
#include "base/stop_signals.h"
#include "filesys/change_journal.h"
#include "filesys/dos_calls.h"
#include "filesys/dos_failure.h"
#include "filesys/drives.h"
#include "filesys/file_info.h"
#include "filesys/file_traits.h"
#include "filesys/layer_operation.h"
#include "mailbox/mailbox_state.h"
#include "filesys/removal.h"
#include "messages/line_reader.h"

namespace boxmend::messages {
namespace {

using base::PrintLine;

void Watch(const RewriteSteps& steps, RewriteStage stage) {
  if (steps.watch) steps.watch(stage);
}

// Mail was delivered while the mailbox was busy: the server made a new NAME.FLD, and the
// busy file cannot take that name.
void ReportDelivered(const RewriteNames& names) {
  PrintLine("  + Mail arrived in " + names.folder + " while the mailbox was busy; " + names.busy +
            " stays beside it until the next run merges the two.");
}

// The busy file goes back to being NAME.FLD as it was.
void GiveBack(const RewriteNames& names, const RewriteTexts& texts, GiveBackLines lines) {
  if (mailbox::Box(texts.give_back, names.busy)) return;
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
void Abandon(const RewriteNames& names, const RewriteTexts& texts, const RewriteSteps& steps,
             bool created = true) {
  UndoKept(steps);
  if (created) filesys::EraseFile(names.copy);
  GiveBack(names, texts, texts.failed_refused);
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
  base::DebugLine("Checking disk space for" +
                    base::NumberText(static_cast<std::int64_t>(names.size)) +
                    " bytes available.");
  if (filesys::DiskFree(drive) < names.size) {
    PrintLine(std::string(texts.no_room) + names.folder);
    return false;
  }
  return true;
}

// The busy file opened (or the one handed on with the lock), and whether a copy is to be
// made at once, with the look of the steps before (the lock, or the look
// handed on with it) ended: the rest is read and written.
filesys::DosFile OpenBusyFile(const RewriteNames& names, filesys::DosFile* handed, bool& make_now,
                              std::optional<filesys::LayerOperation>& look) {
  const filesys::OperationEnd end(look);
  filesys::DosFile mailbox =
      handed != nullptr && handed->IsOpen()
          ? std::move(*handed)
          : filesys::DosFile::Open(names.busy, filesys::DosFile::Access::kRead);
  // Without /V no line tells of the copy, so one that would stay empty and be erased again
  // is not made; a NAME.BAK already there is emptied and erased as ever.
  make_now = base::Options.Verbose || filesys::FileInfo(names.copy);
  return mailbox;
}

void ReportOpenElsewhere(const RewriteNames& names) {
  PrintLine("  + Mailbox " + names.folder + " is open in another program; left as it is.");
}

// Steps 3 and 4: the copy written and, when changed, flushed. A failure escapes, with copy
// telling whether the copy file was made. stamp gets the busy file's as it was opened; held
// the busy file, open and leased, for the steps after. A busy file that another program has
// open, or opens while it is read, is given up (kAbandoned, with the line).
void CopyAndFlush(const RewriteNames& names, const RewriteSteps& steps, CopyEnd& end,
                  filesys::DosFile* handed, std::optional<filesys::LayerOperation>& look,
                  std::optional<BusyFileStamp>& stamp, std::optional<RepairedCopy>& copy,
                  std::optional<filesys::DosFile>& held) {
  bool make_now = false;
  held.emplace(OpenBusyFile(names, handed, make_now, look));
  filesys::DosFile& mailbox = *held;
  stamp.emplace(names.busy, mailbox);
  if (mailbox.TakeLease() == filesys::LeaseTake::kOpenElsewhere) {
    held.reset();
    ReportOpenElsewhere(names);
    end = CopyEnd::kAbandoned;
    return;
  }
  // Back at its start, its length as the lease finds it.
  mailbox.Rewind();
  copy.emplace(names.copy, mailbox, mailbox.Length(), make_now);
  ResetReader();
  base::DebugLine("Looking for message header number 1");
  try {
    end = steps.copy(names, mailbox, *copy);
  } catch (const filesys::LeaseBroken&) {
    ReportOpenElsewhere(names);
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
  if (end != CopyEnd::kChanged) held.reset();
}

// Steps 5 to 7, for a changed copy on the disk: one look of the layer from the stamp's
// check to the bring-in, which follow each other with no file read or written in between.
// What the check finds of the busy file is what the traits, the replace and the bring-in
// go by; a file delivered meanwhile is refused by the bring-in's rename itself.
// held is the busy file, open (and leased) since step 3: the traits are read through it, and
// its lease is looked at right before the replace and right after (filesys::DosReplaceHeld).
// The stop signals wait from here to the bring-in.
bool Replace(const RewriteNames& names, const RewriteTexts& texts, const RewriteSteps& steps,
             const BusyFileStamp& stamp, std::optional<filesys::DosFile>& held) {
  const base::StopHold hold;
  const filesys::LayerOperation operation;
  const auto give_up = [&] {
    held.reset();
    Abandon(names, texts, steps);
    return false;
  };
  if (!stamp.Unchanged(names.folder)) return give_up();
  // A busy file that DOS would not erase is refused by the replace below. Its copy must not
  // take its hidden, system or read-only attribute first: such a copy could not be erased.
  if (filesys::DosDeleteRefusal(names.busy) == base::kDosOk &&
      !filesys::CopyReplacedFileTraits(*held, names.copy)) {
    PrintLine("  + Error: unable to give the copy of " + names.folder +
              " the mailbox's owner, mode and attributes; left as it was.");
    return give_up();
  }
  // Refused for a busy file that DOS would not erase, and for one that another program
  // opened meanwhile: it stays whole, as it was.
  if (!filesys::ReplaceFile(names.copy, names.busy, *held)) {
    if (held->Leased() && held->Lease() != filesys::LeaseState::kHeld) ReportOpenElsewhere(names);
    return give_up();
  }
  // The original has gone: its descriptor is let go, and with it the lease.
  held.reset();
  Watch(steps, RewriteStage::kReplaced);
  if (steps.kept != nullptr) steps.kept->Journal(names.busy);
  JournalRewritten(names, texts, steps);
  if (mailbox::Box(mailbox::kBoxActivate, names.busy)) return true;
  // The mail is whole either way: in a dual state, or in a busy file that the next run's
  // state sweep unlocks should the operator not rename it first.
  if (filesys::FileInfo(names.folder)) {
    ReportDelivered(names);
  } else {
    PrintLine("  + Error: Unable to rename temporary mailbox file.");
    PrintLine("    Please manually rename " + base::Quoted(names.busy) + " as " +
              base::Quoted(names.folder));
  }
  return true;
}

}  // namespace

BusyFileStamp::BusyFileStamp(std::string busy_path, const filesys::DosFile& busy)
    : busy_path_(std::move(busy_path)), read_(busy.OpenedStamp()) {}

bool BusyFileStamp::Unchanged(std::string_view folder_path) const {
  if (read_ && filesys::StampOf(busy_path_) == read_) return true;
  PrintLine("  + Mailbox " + std::string(folder_path) +
            " was written to while it was busy; left as it was.");
  return false;
}

bool RewriteMailbox(std::string_view folder_path, const RewriteTexts& texts,
                    const RewriteSteps& steps, std::optional<HandedOnLock> locked) {
  RewriteNames names{std::string(folder_path), mailbox::Companion(folder_path, "BSY"),
                     mailbox::Companion(folder_path, "BAK")};
  // One look from the mailbox's (or the one handed on with its lock) to the busy file's
  // open: nothing between them reads or writes a file of the store.
  std::optional<filesys::LayerOperation> look;
  if (locked) {
    look.emplace(locked->look);
  } else {
    look.emplace();
  }
  if (!locked && !filesys::FileInfo(names.folder)) return false;
  names.size = locked ? locked->size : filesys::InfoSize();
  filesys::DosFile* handed = locked ? locked->busy : nullptr;
  if (!MayRewrite(names, texts, locked ? locked->read_only : filesys::InfoIsReadOnly())) {
    // Closed before the mailbox is given back, as the step that opened it would have.
    if (handed != nullptr && handed->IsOpen()) {
      const filesys::DosFile closed = std::move(*handed);
    }
    if (locked) GiveBack(names, texts, texts.failed_refused);
    return false;
  }
  if (!locked && !mailbox::Box(mailbox::kBoxLock, names.folder)) {
    PrintLine("  + Error: unable to lock mailbox " + names.folder);
    return false;
  }
  if (steps.announce) steps.announce(names);
  Watch(steps, RewriteStage::kLocked);

  CopyEnd end = CopyEnd::kUnchanged;
  std::optional<BusyFileStamp> stamp;
  std::optional<RepairedCopy> copy;
  bool keep_refused = false;
  std::optional<filesys::DosFile> held;
  // On a failure the copy is unfinished and the busy file whole: the mailbox goes back as it
  // was before the failure is reported. A copy that could not be made is not this run's to
  // erase. Kept mail that cannot be written gives the rewrite up as the copy step's own
  // refusal does, its line printed.
  if (!base::Guard(
          texts.place,
          [&] {
            try {
              CopyAndFlush(names, steps, end, handed, look, stamp, copy, held);
            } catch (const KeepRefused&) {
              keep_refused = true;
            }
          },
          [&](const base::StepFailure&) {
            UndoKept(steps);
            const bool made = copy && copy->made();
            copy.reset();  // closed before it goes
            held.reset();
            if (made) filesys::EraseFile(names.copy);
            GiveBack(names, texts, texts.failed_refused);
            filesys::JournalRecord("rewrite_abandoned", names.folder).Write();
          })) {
    return false;
  }
  const bool created = copy && copy->made();
  copy.reset();
  if (keep_refused) end = CopyEnd::kAbandoned;
  switch (end) {
    case CopyEnd::kAbandoned:
      Abandon(names, texts, steps, created);
      return false;
    case CopyEnd::kUnchanged:
      // A copy that stopped short may have kept what it took out so far.
      UndoKept(steps);
      if (created) filesys::EraseFile(names.copy);
      GiveBack(names, texts, texts.unchanged_refused);
      return false;
    case CopyEnd::kChanged:
      break;
  }
  if (steps.on_complete) steps.on_complete(names);
  Watch(steps, RewriteStage::kCopied);
  return Replace(names, texts, steps, *stamp, held);
}

}  // namespace boxmend::messages
