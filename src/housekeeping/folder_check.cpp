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
#include "filesys/preview.h"
#include "filesys/layer_operation.h"
#include "mailbox/mailbox_state.h"
#include "filesys/removal.h"
#include "housekeeping/refused_file.h"
#include "messages/kept_messages.h"
#include "messages/mailbox_rewrite.h"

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

// The paths of one mailbox while it is checked.
struct Mailbox {
  std::string folder;
  std::string busy;
  std::string work;
};

void ReportUnlockFailure(const std::string& path) {
  PrintLine("  + Error: Unable to unlock " + path);
}

void ReportOpenElsewhere(const Mailbox& mailbox) {
  PrintLine("  + Mailbox " + mailbox.folder + " is open in another program; left as it is.");
}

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

// Gives the file an LF as its last byte: a control character at the end is overwritten
// (the Ctrl-Z or lone CR that an editor or a broken transfer left), anything else is
// followed by the LF. The change is made under the file's lease, and by what the file holds
// then: a file another program has open is left as it is.
void RepairEnding(const Mailbox& mailbox) {
  DosFile busy = DosFile::Open(mailbox.busy, DosFile::Access::kReadWrite);
  if (busy.TakeLease() == filesys::LeaseTake::kOpenElsewhere) {
    ReportOpenElsewhere(mailbox);
    return;
  }
  const std::uint64_t length = busy.Length();
  busy.Seek(length - std::min<std::uint64_t>(length, 1));
  const std::string last = ReadBytes(busy, 1);
  if (length <= 1 || last.size() != 1 || last[0] == '\n') return;
  const auto last_byte = static_cast<unsigned char>(last[0]);
  VerboseLine("  Adding termination to " + mailbox.folder);
  DebugLine("Ending byte was ASCII" + NumberText(last_byte));
  DebugLine("Length of file was " + PlainNumber(static_cast<std::int64_t>(length)));
  const std::uint64_t at = last_byte < 32 ? length - 1 : length;
  busy.Seek(at);
  busy.Write("\n");
  busy.Close();
  DebugLine("Length of file is" + NumberText(static_cast<std::int64_t>(at + 1)));
  filesys::JournalRecord("ending_repaired", mailbox.busy)
      .Sizes(length, at + 1)
      .Number("ending_byte", last_byte)
      .Write();
}

// The ending check of a busy file of length bytes that is in the folder format, open for
// reading. True when the ending was repaired: busy was closed first, and the file written.
bool CheckEnding(const Mailbox& mailbox, DosFile& busy, std::uint64_t length) {
  if (length <= 1) return false;
  busy.Seek(length - 1);
  const std::string last = ReadBytes(busy, 1);
  if (last.size() != 1 || last[0] == '\n') return false;
  busy.Close();
  RepairEnding(mailbox);
  return true;
}

// Sets a mailbox that is not in the folder format aside as NAME.BAD, with all its content.
void SetAside(const Mailbox& mailbox) {
  if (!mailbox::Box(mailbox::kBoxMarkBad, mailbox.busy)) ReportUnlockFailure(mailbox.folder);
}

enum class CutBackEnd {
  kCut,          // the busy file is the cut-back copy now
  kNoSeparator,  // nothing to cut back to: the caller sets the file aside
  kAbandoned,    // the busy file changed or was opened meanwhile: it is unlocked as it was
};

// The cut-back given up with the busy file as it was: what was kept of it cut back first, its
// copy erased, the mailbox unlocked.
CutBackEnd GiveUpCutBack(const Mailbox& mailbox, DosFile& busy, bool work_created,
                         std::optional<messages::KeptMessages>& kept) {
  if (kept) kept->Undo();
  kept.reset();
  busy.Close();
  if (work_created) filesys::EraseFile(mailbox.work);
  if (!mailbox::Box(mailbox::kBoxUnlock, mailbox.busy)) ReportUnlockFailure(mailbox.folder);
  return CutBackEnd::kAbandoned;
}

// Cuts the busy file back to its first message separator through the work copy, which takes
// the busy file's place in one rename once it is on the disk. The busy file's stamp is taken
// before the rest of it is read (the head read before it is the first bytes, which a writer
// that appends does not change): what a writer holding it open adds meanwhile would be lost
// with the original, so then the cut-back is given up. So is one of a busy file that another
// program has open, or opens before the copy has taken its place (its lease, file_lease.h).
// Where the run keeps mail, the bytes cut off go to the mailbox's kept file (kept), on the
// disk before the work copy takes the busy file's place; kept is reset once it did.
CutBackEnd CutBack(const Mailbox& mailbox, DosFile busy, std::string head, bool& work_created,
                   std::optional<messages::KeptMessages>& kept) {
  PrintLine("    Attempting to repair.");
  const messages::BusyFileStamp stamp(mailbox.busy, busy);
  // The busy file stays open, under its lease, until the copy has taken its place.
  if (busy.TakeLease() == filesys::LeaseTake::kOpenElsewhere) {
    ReportOpenElsewhere(mailbox);
    return GiveUpCutBack(mailbox, busy, work_created, kept);
  }
  const std::uint64_t length = busy.Length();
  std::optional<std::string> from_separator;
  std::uint64_t cut = 0;
  try {
    from_separator = FindFirstSeparator(busy, std::move(head));
    if (from_separator) {
      cut = busy.Position() - from_separator->size();
      WriteWorkCopy(busy, *from_separator, mailbox.work, work_created);
    }
  } catch (const filesys::LeaseBroken&) {
    ReportOpenElsewhere(mailbox);
    return GiveUpCutBack(mailbox, busy, work_created, kept);
  }
  if (!from_separator) {
    busy.Close();
    PrintLine("    No message separator found; the file is set aside unchanged.");
    return CutBackEnd::kNoSeparator;
  }
  if (filesys::KeepActive()) {
    kept.emplace(mailbox.folder, "the bytes cut from the start of", !filesys::PreviewActive());
    kept->ReadFrom(busy);
    try {
      kept->TakeFront(cut);
      kept->Secure();
    } catch (const messages::KeepRefused&) {
      return GiveUpCutBack(mailbox, busy, work_created, kept);
    }
  }
  // A copy the mail server's user could not use must not replace the mailbox.
  if (!filesys::CopyReplacedFileTraits(busy, mailbox.work)) {
    throw filesys::DosFailure("traits", mailbox.work, filesys::kDosAccessDenied);
  }
  if (!stamp.Unchanged(mailbox.folder)) return GiveUpCutBack(mailbox, busy, work_created, kept);
  if (!filesys::ReplaceFile(mailbox.work, mailbox.busy, busy)) {
    if (busy.Leased() && busy.Lease() != filesys::LeaseState::kHeld) {
      ReportOpenElsewhere(mailbox);
      return GiveUpCutBack(mailbox, busy, work_created, kept);
    }
    busy.Close();
    ReportUnlockFailure(mailbox.work);
    if (kept) kept->Undo();
  } else {
    // The original is gone: its descriptor and lease with it.
    busy.Close();
    if (kept) kept->Journal(mailbox.busy);
    filesys::JournalRecord("cut_back", mailbox.busy)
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
void RestoreMailbox(const Mailbox& mailbox, bool work_created) {
  const bool busy_left = filesys::FileInfo(mailbox.busy);
  if (busy_left && work_created && filesys::FileInfo(mailbox.work)) {
    filesys::EraseFile(mailbox.work);
  }
  if (!busy_left && !work_created) return;
  const std::string& survivor = busy_left ? mailbox.busy : mailbox.work;
  if (!filesys::FileInfo(survivor)) return;
  if (!mailbox::Box(mailbox::kBoxUnlock, survivor)) ReportUnlockFailure(mailbox.folder);
}

// The unlock at the end of the check, or with hand_on the lock handed on (true).
bool Unlock(const Mailbox& mailbox, messages::HandedOnLock* hand_on) {
  if (hand_on && mailbox::Box(mailbox::kBoxHandOn, mailbox.busy)) {
    *hand_on = {filesys::InfoSize(), filesys::InfoIsReadOnly(), filesys::LastLayerOperation()};
    return true;
  }
  if (!hand_on && mailbox::Box(mailbox::kBoxUnlock, mailbox.busy)) return false;
  ReportUnlockFailure(mailbox.folder);
  return false;
}

// The busy file opened for reading, and the lock's look at it ended: the open comes right
// after the lock, which has just looked at the busy file's name.
DosFile OpenAfterLock(const Mailbox& mailbox, std::optional<filesys::LayerOperation>& lock) {
  const filesys::OperationEnd end(lock);
  return DosFile::Open(mailbox.busy, DosFile::Access::kRead);
}

// The check of a locked mailbox; DosFailure escapes for the caller to restore it. True when
// the lock is handed on, with the busy file in *opened when the check only read it.
bool CheckBusyFile(const Mailbox& mailbox, messages::HandedOnLock* hand_on,
                   std::optional<DosFile>* opened, bool& work_created,
                   std::optional<filesys::LayerOperation>& lock,
                   std::optional<messages::KeptMessages>& kept) {
  DosFile busy = OpenAfterLock(mailbox, lock);
  // The length the open found: the ending is checked at what was there when it was opened.
  std::uint64_t length = busy.Length();
  std::string head = ReadBytes(busy, kSeparator.size());
  if (head != kSeparator) {
    PrintLine("  + Error: " + mailbox.folder + " is not MBOX format! (Corrupt?)");
    if (!Options.FixCorruption) {
      PrintLine("    (Use the /F command line switch to attempt to fix.)");
      busy.Close();
      SetAside(mailbox);
      return false;
    }
    switch (CutBack(mailbox, std::move(busy), std::move(head), work_created, kept)) {
      case CutBackEnd::kCut:
        break;
      case CutBackEnd::kNoSeparator:
        SetAside(mailbox);
        return false;
      case CutBackEnd::kAbandoned:
        return false;
    }
    busy = DosFile::Open(mailbox.busy, DosFile::Access::kRead);
    length = busy.Length();
  }
  // A file the check only read goes on open to the step that takes the lock over; any other
  // is closed before the mailbox is unlocked.
  const bool keep_open = !CheckEnding(mailbox, busy, length) && hand_on && opened;
  if (!keep_open && busy.IsOpen()) busy.Close();
  const bool handed_on = Unlock(mailbox, hand_on);
  if (keep_open && handed_on) {
    *opened = std::move(busy);
    hand_on->busy = &**opened;
  } else if (keep_open) {
    busy.Close();
  }
  return handed_on;
}

// The lock looks at the folder file once more, right after the size was read.
// True when locked; found tells whether there was a file that is not empty.
bool LockNonEmpty(std::string_view folder_path, bool& found) {
  found = filesys::FileInfo(folder_path) && filesys::InfoSize() > 0;
  return found && mailbox::Box(mailbox::kBoxLock, folder_path);
}

}  // namespace

CheckEnd Checkpop(std::string_view folder_path, messages::HandedOnLock* hand_on,
                  std::optional<filesys::DosFile>* opened) {
  // One look from the size through the lock to the busy file's open, which follow each
  // other with nothing in between.
  std::optional<filesys::LayerOperation> lock(std::in_place);
  bool found = false;
  if (!LockNonEmpty(folder_path, found)) return found ? CheckEnd::kDone : CheckEnd::kNoMail;
  const Mailbox mailbox{std::string(folder_path), mailbox::Companion(folder_path, "BSY"),
                        mailbox::Companion(folder_path, "WRK")};
  bool work_created = false;
  bool handed_on = false;
  // The bytes a cut-back keeps, until its copy took the busy file's place.
  std::optional<messages::KeptMessages> kept;
  base::Guard(
      base::kPlaceFolderCheck,
      [&] { handed_on = CheckBusyFile(mailbox, hand_on, opened, work_created, lock, kept); },
      [&](const base::StepFailure& failure) {
        // Given back before the mailbox is whole again, or a restore would double its start.
        if (kept) kept->Undo();
        ReportRefusedFile(mailbox.folder, failure);
      },
      [&] { RestoreMailbox(mailbox, work_created); });
  return handed_on ? CheckEnd::kHandedOn : CheckEnd::kDone;
}

}  // namespace boxmend::housekeeping
