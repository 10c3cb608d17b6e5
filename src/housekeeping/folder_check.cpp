#include "housekeeping/folder_check.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "base/console.h"
#include "base/run_end.h"
#include "base/run_options.h"
#include "filesys/change_journal.h"
#include "filesys/dos_failure.h"
#include "filesys/dos_file.h"
#include "filesys/file_info.h"
#include "filesys/file_traits.h"
#include "filesys/kept_mail.h"
#include "filesys/layer_operation.h"
#include "filesys/preview.h"
#include "filesys/removal.h"
#include "housekeeping/refused_file.h"
#include "mailbox/locked_mailbox.h"
#include "mailbox/mailbox_state.h"
#include "messages/kept_messages.h"

namespace boxmend::housekeeping {

namespace {

using base::DebugLine;
using base::NumberText;
using base::Options;
using base::PlainNumber;
using base::PrintLine;
using base::VerboseLine;
using filesys::DosFile;

constexpr std::string_view kSeparator = "From ";
constexpr std::string_view kSeparatorAfterLf = "\nFrom ";
constexpr std::uint64_t kChunkBytes = 8192;

using mailbox::LockedMailbox;

// Reads up to count bytes at the file's position.
std::string ReadBytes(DosFile& file, std::uint64_t count) {
  std::string bytes(static_cast<std::size_t>(count), '\0');
  bytes.resize(file.Read(bytes.data(), bytes.size()));
  return bytes;
}

// The bytes that remain between the position and the end, at most one chunk.
std::uint64_t NextChunk(DosFile& file, std::uint64_t length) {
  return std::min(kChunkBytes, length - std::min(length, file.Position()));
}

// Looks for the first LF + "From " after the head, one chunk at a time. Each search runs
// over the last bytes of the text searched before and the new chunk, so a separator that
// straddles two chunks is found while no more than two chunks are ever held. Answers the
// bytes from that "From " to the end of the chunk, or nothing when the file holds no
// separator; the file is then positioned right after those bytes.
std::optional<std::string> FindFirstSeparator(DosFile& file, std::string head) {
  const std::uint64_t length = file.Length();
  std::string carried = std::move(head);
  for (;;) {
    std::string search = std::move(carried);
    const std::size_t searched_before = search.size();
    search += ReadBytes(file, NextChunk(file, length));
    const std::size_t found = search.find(kSeparatorAfterLf);
    if (found != std::string::npos) return search.substr(found + 1);
    if (search.size() == searched_before || file.Position() >= length) return std::nullopt;
    // A separator not yet found can only begin in the last few bytes.
    carried = search.substr(search.size() - std::min(search.size(), kSeparator.size()));
  }
}

// Writes the cut-back copy: the kept bytes, then the rest of the busy file unchanged. The
// copy is on the disk before it replaces the original, so a crash or power loss cannot take
// both.
void WriteWorkCopy(DosFile& busy, const std::string& kept, const std::string& work_path,
                   bool& work_created) {
  DosFile work = DosFile::CreateBeside(work_path, busy.Path());
  work_created = true;
  work.Write(kept);
  const std::uint64_t length = busy.Length();
  for (std::string bytes = ReadBytes(busy, NextChunk(busy, length)); !bytes.empty();
       bytes = ReadBytes(busy, NextChunk(busy, length))) {
    work.Write(bytes);
  }
  work.Sync();
  work.Close();
}

void ReportUnlockFailure(const std::string& path) {
  PrintLine("  + Error: Unable to unlock " + path);
}

// Gives the file an LF as its last byte: a control character at the end is overwritten
// (the Ctrl-Z or lone CR that an editor or a broken transfer left), anything else is
// followed by the LF. The change is made under the file's lease, and by what the file holds
// then: a file another program has open is left as it is.
void RepairEnding(LockedMailbox& mailbox) {
  DosFile& busy = mailbox.Reopen(DosFile::Access::kReadWrite);
  if (busy.TakeLease() == filesys::LeaseTake::kOpenElsewhere) {
    mailbox::SayOpenElsewhere(mailbox.folder());
    return;
  }
  const std::uint64_t length = busy.Length();
  busy.Seek(length - std::min<std::uint64_t>(length, 1));
  const std::string last = ReadBytes(busy, 1);
  if (length <= 1 || last.size() != 1 || last[0] == '\n') return;
  const auto last_byte = static_cast<unsigned char>(last[0]);
  VerboseLine("  Adding termination to " + mailbox.folder());
  DebugLine("Ending byte was ASCII" + NumberText(last_byte));
  DebugLine("Length of file was " + PlainNumber(static_cast<std::int64_t>(length)));
  const std::uint64_t at = last_byte < 32 ? length - 1 : length;
  busy.Seek(at);
  busy.Write("\n");
  busy.Close();
  mailbox.CloseBusy();
  DebugLine("Length of file is" + NumberText(static_cast<std::int64_t>(at + 1)));
  filesys::JournalRecord("ending_repaired", mailbox.busy())
      .Sizes(length, at + 1)
      .Number("ending_byte", last_byte)
      .Write();
}

enum class Ending {
  kWhole,     // nothing to repair
  kRepaired,  // the busy file was closed first, and written
  kNotYet,    // to be repaired in the report's turn, which has not come (base::AtTurn)
};

// The ending check of a busy file of length bytes that is in the folder format, open for
// reading.
Ending CheckEnding(LockedMailbox& mailbox, std::uint64_t length) {
  if (length <= 1) return Ending::kWhole;
  DosFile& busy = mailbox.Busy();
  busy.Seek(length - 1);
  const std::string last = ReadBytes(busy, 1);
  if (last.size() != 1 || last[0] == '\n') return Ending::kWhole;
  if (!base::AtTurn()) return Ending::kNotYet;
  mailbox.CloseBusy();
  RepairEnding(mailbox);
  return Ending::kRepaired;
}

// Sets a mailbox that is not in the folder format aside as NAME.BAD, with all its content.
void SetAside(LockedMailbox& mailbox) {
  const std::string& folder = mailbox.folder();
  if (!std::move(mailbox).SetAside()) ReportUnlockFailure(folder);
}

enum class CutBackEnd {
  kCut,          // the busy file is the cut-back copy now
  kNoSeparator,  // nothing to cut back to: the caller sets the file aside
  kAbandoned,    // the busy file changed or was opened meanwhile: it is unlocked as it was
};

// The cut-back given up with the busy file as it was: what was kept of it cut back first, its
// copy erased, the mailbox unlocked.
CutBackEnd GiveUpCutBack(LockedMailbox& mailbox, const std::string& work, bool work_created,
                         std::optional<messages::KeptMessages>& kept) {
  if (kept) kept->Undo();
  kept.reset();
  mailbox.CloseBusy();
  if (work_created) filesys::EraseFile(work);
  const std::string& folder = mailbox.folder();
  if (!std::move(mailbox).Unlock()) ReportUnlockFailure(folder);
  return CutBackEnd::kAbandoned;
}

// Cuts the busy file back to its first message separator through the work copy, which takes
// the busy file's place in one rename once it is on the disk. The busy file's stamp is its
// open's, taken before the rest of it is read (the head read before it is the first bytes,
// which a writer that appends does not change): what a writer holding it open adds meanwhile
// would be lost with the original, so then the cut-back is given up. So is one of a busy
// file that another program has open, or opens before the copy has taken its place (its
// lease, file_lease.h). Where the run keeps mail, the bytes cut off go to the mailbox's kept
// file (kept), on the disk before the work copy takes the busy file's place; kept is reset
// once it did.
CutBackEnd CutBack(LockedMailbox& mailbox, std::string head, const std::string& work,
                   bool& work_created, std::optional<messages::KeptMessages>& kept) {
  PrintLine("    Attempting to repair.");
  // The busy file stays open, under its lease, until the copy has taken its place.
  if (mailbox.TakeLease() == filesys::LeaseTake::kOpenElsewhere) {
    mailbox::SayOpenElsewhere(mailbox.folder());
    return GiveUpCutBack(mailbox, work, work_created, kept);
  }
  DosFile& busy = mailbox.Busy();
  const std::uint64_t length = busy.Length();
  std::optional<std::string> from_separator;
  std::uint64_t cut = 0;
  try {
    from_separator = FindFirstSeparator(busy, std::move(head));
    if (from_separator) {
      cut = busy.Position() - from_separator->size();
      WriteWorkCopy(busy, *from_separator, work, work_created);
    }
  } catch (const filesys::LeaseBroken&) {
    mailbox::SayOpenElsewhere(mailbox.folder());
    return GiveUpCutBack(mailbox, work, work_created, kept);
  }
  if (!from_separator) {
    mailbox.CloseBusy();
    PrintLine("    No message separator found; the file is set aside unchanged.");
    return CutBackEnd::kNoSeparator;
  }
  if (filesys::KeepActive()) {
    kept.emplace(mailbox.folder(), "the bytes cut from the start of", !filesys::PreviewActive());
    kept->ReadFrom(busy);
    try {
      kept->TakeFront(cut);
      kept->Secure();
    } catch (const messages::KeepRefused&) {
      return GiveUpCutBack(mailbox, work, work_created, kept);
    }
  }
  // A copy the mail server's user could not use must not replace the mailbox.
  if (!filesys::CopyReplacedFileTraits(busy, work)) {
    throw filesys::DosFailure("traits", work, filesys::kDosAccessDenied);
  }
  if (!mailbox.Unchanged()) return GiveUpCutBack(mailbox, work, work_created, kept);
  if (!mailbox.ReplaceBy(work)) {
    if (busy.Leased() && busy.Lease() != filesys::LeaseState::kHeld) {
      mailbox::SayOpenElsewhere(mailbox.folder());
      return GiveUpCutBack(mailbox, work, work_created, kept);
    }
    mailbox.CloseBusy();
    ReportUnlockFailure(work);
    if (kept) kept->Undo();
  } else {
    // Past the point of no return: the bytes cut off are only in the kept file now, which
    // nothing after this may give back. The original's descriptor went with the replace,
    // without a failure of its own.
    if (kept) kept->Journal(mailbox.busy());
    kept.reset();
    filesys::JournalRecord("cut_back", mailbox.busy())
        .SizeBefore(length)
        .SizeNow("size_after")
        .Write();
  }
  kept.reset();
  return CutBackEnd::kCut;
}

// After a failure part way: the unfinished work copy goes, and the mailbox returns to
// NAME.FLD with all its mail. The busy file is complete whenever it exists: the original
// while the work copy is beside it, the finished copy once that replaced it.
void RestoreMailbox(LockedMailbox& mailbox, const std::string& work, bool work_created) {
  if (!mailbox.held()) return;
  const std::string& folder = mailbox.folder();
  const bool busy_left = filesys::FileInfo(mailbox.busy());
  if (busy_left && work_created && filesys::FileInfo(work)) filesys::EraseFile(work);
  if ((!busy_left && !work_created) || !filesys::FileInfo(busy_left ? mailbox.busy() : work)) {
    std::move(mailbox).Leave();
    return;
  }
  const bool back = busy_left ? std::move(mailbox).Unlock() : std::move(mailbox).BringIn(work);
  if (!back) ReportUnlockFailure(folder);
}

// The unlock at the end of the check, or with hand_on the lock handed on (true).
bool Unlock(LockedMailbox& mailbox, bool hand_on) {
  const std::string& folder = mailbox.folder();
  if (hand_on ? mailbox.PassOn() : std::move(mailbox).Unlock()) return hand_on;
  ReportUnlockFailure(folder);
  return false;
}

// The check of a locked mailbox; DosFailure escapes for the caller to restore it. True when
// the lock is handed on, with the busy file open in it when the check only read it. Ahead of
// the report a mailbox that is to be changed (set aside, cut back, its ending repaired)
// waits for its turn: it is left held, to be given back, and done again then.
bool CheckBusyFile(LockedMailbox& mailbox, bool hand_on, const std::string& work,
                   bool& work_created, std::optional<messages::KeptMessages>& kept) {
  DosFile& busy = mailbox.Busy();
  // The length the open found: the ending is checked at what was there when it was opened.
  std::uint64_t length = busy.Length();
  std::string head = ReadBytes(busy, kSeparator.size());
  if (head != kSeparator) {
    if (!base::AtTurn()) return false;
    PrintLine("  + Error: " + mailbox.folder() + " is not MBOX format! (Corrupt?)");
    if (!Options.FixCorruption) {
      PrintLine("    (Use the /F command line switch to attempt to fix.)");
      SetAside(mailbox);
      return false;
    }
    switch (CutBack(mailbox, std::move(head), work, work_created, kept)) {
      case CutBackEnd::kCut:
        break;
      case CutBackEnd::kNoSeparator:
        SetAside(mailbox);
        return false;
      case CutBackEnd::kAbandoned:
        return false;
    }
    length = mailbox.Reopen(DosFile::Access::kRead).Length();
  }
  // A file the check only read goes on open to the step that takes the lock over; any other
  // is closed before the mailbox is unlocked.
  const Ending ending = CheckEnding(mailbox, length);
  if (ending == Ending::kNotYet) return false;
  if (ending == Ending::kRepaired || !hand_on) mailbox.CloseBusy();
  return Unlock(mailbox, hand_on);
}

}  // namespace

Checked Checkpop(std::string_view folder_path, bool hand_on) {
  std::optional<LockedMailbox> mailbox;
  {
    // One snapshot from the size through the lock, which the busy file's open goes on with.
    const filesys::LayerOperation snapshot;
    if (!filesys::FileInfo(folder_path) || filesys::InfoSize() == 0) return {false, {}};
    mailbox = LockedMailbox::Lock(folder_path);
    if (!mailbox) return {};
  }
  const std::string work = mailbox::Companion(folder_path, "WRK");
  bool work_created = false;
  bool handed_on = false;
  // The bytes a cut-back keeps, until its copy took the busy file's place.
  std::optional<messages::KeptMessages> kept;
  base::Guard(
      base::kPlaceFolderCheck,
      [&] { handed_on = CheckBusyFile(*mailbox, hand_on, work, work_created, kept); },
      [&](const base::StepFailure& failure) {
        mailbox->CloseBusy();
        // Given back before the mailbox is whole again, or a restore would double its start.
        if (kept) kept->Undo();
        ReportRefusedFile(mailbox->folder(), failure);
      },
      [&] { RestoreMailbox(*mailbox, work, work_created); });
  if (!handed_on) return {};
  return {true, std::move(mailbox)};
}

}  // namespace boxmend::housekeeping
