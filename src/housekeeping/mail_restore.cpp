#include "housekeeping/mail_restore.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/console.h"
#include "base/run_end.h"
#include "base/text_helpers.h"
#include "filesys/change_journal.h"
#include "filesys/dos_calls.h"
#include "filesys/dos_failure.h"
#include "filesys/dos_file.h"
#include "filesys/dos_names.h"
#include "filesys/drives.h"
#include "filesys/file_info.h"
#include "filesys/file_stamp.h"
#include "filesys/file_traits.h"
#include "filesys/kept_mail.h"
#include "filesys/kept_tree.h"
#include "filesys/removal.h"
#include "mailbox/locked_mailbox.h"
#include "mailbox/mailbox_state.h"

namespace boxmend::housekeeping {
namespace {

using base::Choose;
using base::GroupedNumber;
using base::PrintLine;
using filesys::RestoreRecord;
using State = filesys::RestoreRecord::State;

constexpr std::size_t kChunk = std::size_t{1} << 20;

using Records = std::map<std::string, RestoreRecord>;

enum class End { kRestored, kBefore, kSkipped };

bool IsCopy(std::string_view copy_path, const RestoreRecord& record) {
  const std::optional<filesys::FileStamp> stamp = filesys::StampOf(copy_path);
  return stamp && stamp->device == record.device && stamp->inode == record.inode;
}

// The drive number of a full DOS path (3 for C:).
int DriveNumberOf(std::string_view dos_path) {
  return dos_path.empty() ? 0 : base::UpperAsciiChar(dos_path[0]) - 'A' + 1;
}

// The restore of one kept file into its mailbox, step by step as mail_restore.h tells.
class MailboxRestore {
 public:
  MailboxRestore(const filesys::KeptRun& run, const filesys::KeptMailbox& kept, Records& records)
      : run_(run),
        kept_(kept),
        records_(records),
        folder_(kept.dos_path),
        busy_(mailbox::Companion(folder_, "BSY")),
        copy_(mailbox::Companion(folder_, "RST")) {}

  // How it ended; messages gets the kept file's count when it was restored now.
  End Run(std::uint64_t& messages);

 private:
  void Record(State state, std::uint64_t device = 0, std::uint64_t inode = 0);
  bool FinishedBefore();
  void ClearStrayCopy();
  bool MayRestore();
  void CopyAndCommit(std::uint64_t& messages);
  bool CopyBusyFile(filesys::DosFile& copy, std::uint64_t& size_before);
  void SayOpenElsewhere() const;
  bool Commit();
  void GiveUp();
  void Unlock();

  const filesys::KeptRun& run_;
  const filesys::KeptMailbox& kept_;
  Records& records_;
  std::string folder_;
  std::string busy_;
  std::string copy_;
  bool exists_ = false;  // the mailbox was there, and is locked
  std::optional<mailbox::LockedMailbox> locked_;  // the mailbox, while it is locked
  bool copy_made_ = false;
  bool pending_ = false;  // "pending" is in the log for this restore
  bool done_ = false;     // the copy took the mailbox's place
};

void MailboxRestore::Record(State state, std::uint64_t device, std::uint64_t inode) {
  const RestoreRecord record{state, device, inode};
  filesys::WriteRestoreRecord(run_, kept_.kept_path, record);
  records_[kept_.kept_path] = record;
}

// True when an earlier restore added the mail already; a restore of it that was stopped
// before its copy took the mailbox's place is undone first.
bool MailboxRestore::FinishedBefore() {
  const auto found = records_.find(kept_.kept_path);
  if (found == records_.end()) return false;
  const RestoreRecord record = found->second;
  if (record.state == State::kDone) return true;
  if (record.state != State::kPending) return false;
  if (!IsCopy(copy_, record)) {
    // Its copy is gone: it is the mailbox now.
    Record(State::kDone);
    return true;
  }
  Record(State::kUndone);
  filesys::EraseFile(copy_);
  return false;
}

// A copy of a restore of another run that was stopped before its copy replaced the mailbox:
// that restore added nothing, and its log says so before the copy goes.
void MailboxRestore::ClearStrayCopy() {
  if (!filesys::FileInfo(copy_)) return;
  for (const filesys::KeptRun& other : filesys::KeptRuns()) {
    if (other.name == run_.name) continue;
    const Records records = filesys::ReadRestoreLog(other);
    const auto found = records.find(kept_.kept_path);
    if (found != records.end() && found->second.state == State::kPending &&
        IsCopy(copy_, found->second)) {
      filesys::WriteRestoreRecord(other, kept_.kept_path, RestoreRecord{State::kUndone});
    }
  }
  filesys::EraseFile(copy_);
}

// The checks before the lock; false with the line that says why the mailbox is skipped.
bool MailboxRestore::MayRestore() {
  if (filesys::FileInfo(busy_)) {
    PrintLine("   + " + folder_ +
              Choose(filesys::FileInfo(folder_),
                     " is both busy and idle; not restored (the next run merges it).",
                     " is busy; not restored."));
    return false;
  }
  exists_ = filesys::FileInfo(folder_);
  std::uint64_t size = 0;
  if (exists_) {
    if (filesys::InfoIsReadOnly()) {
      PrintLine("   + Read-only mailbox " + folder_ + " left as it is; not restored.");
      return false;
    }
    size = filesys::InfoSize();
  } else {
    const std::string directory = folder_.substr(0, folder_.rfind('\\'));
    if (!filesys::FileInfo(directory) || !filesys::InfoIsDirectory()) {
      PrintLine("   + The directory of " + folder_ + " is not there; not restored.");
      return false;
    }
  }
  if (filesys::DiskFree(DriveNumberOf(folder_)) < size + kept_.size + 1) {
    PrintLine("   * Not enough free disk space to restore mailbox " + folder_);
    return false;
  }
  if (exists_) {
    locked_ = mailbox::LockedMailbox::Lock(folder_);
    if (!locked_) {
      PrintLine("   + Error: unable to lock mailbox " + folder_);
      exists_ = false;
      return false;
    }
  }
  return true;
}

// The line for a mailbox that another program holds open (its lease refused or broken): a
// writer that holds it would lose what it writes once the copy took the file's place.
void MailboxRestore::SayOpenElsewhere() const {
  PrintLine("   + Mailbox " + folder_ + " is open in another program; not restored.");
}

// The busy file's bytes into the copy, under the busy file's lease, which stays held until
// the copy has taken its place. size_before gets their count. False, with the line, when
// another program has the busy file open or opens it meanwhile.
bool MailboxRestore::CopyBusyFile(filesys::DosFile& copy, std::uint64_t& size_before) {
  if (locked_->TakeLease() == filesys::LeaseTake::kOpenElsewhere) {
    SayOpenElsewhere();
    return false;
  }
  filesys::DosFile& busy = locked_->Busy();
  std::string chunk(kChunk, '\0');
  char last = '\n';
  try {
    for (std::size_t got; (got = busy.Read(chunk.data(), chunk.size())) > 0;) {
      copy.Write(std::string_view(chunk).substr(0, got));
      last = chunk[got - 1];
      size_before += got;
    }
  } catch (const filesys::LeaseBroken&) {
    SayOpenElsewhere();
    return false;
  }
  // The kept mail's first separator must start a line.
  if (last != '\n') copy.Write("\n");
  return true;
}

// Steps 3 to 5. Throws DosFailure and KeepFailure.
void MailboxRestore::CopyAndCommit(std::uint64_t& messages) {
  messages = filesys::CountKeptMessages(run_, kept_);
  filesys::DosFile copy = filesys::DosFile::CreateBeside(copy_, exists_ ? busy_ : folder_);
  copy_made_ = true;
  std::uint64_t size_before = 0;
  if (exists_ && !CopyBusyFile(copy, size_before)) {
    copy.Close();
    GiveUp();
    return;
  }
  filesys::CopyKeptMailbox(run_, kept_, copy);
  copy.Sync();
  copy.Close();
  // Read through the busy file held open: a second open would break its lease.
  const bool traits = exists_ ? filesys::CopyReplacedFileTraits(locked_->Busy(), copy_)
                              : filesys::GiveRestoredMailboxTraits(copy_, kept_);
  if (!traits) {
    PrintLine("   + Error: unable to give the copy of " + folder_ +
              " the mailbox's owner, mode and attributes; not restored.");
    GiveUp();
    return;
  }
  if (exists_ && !locked_->Unchanged()) {
    GiveUp();
    return;
  }
  const std::optional<filesys::FileStamp> identity = filesys::StampOf(copy_);
  if (!identity) throw filesys::DosFailure("open", copy_, filesys::kDosFileNotFound);
  // Taken as written from here on, even should the record fail: then it may be in the log.
  pending_ = true;
  Record(State::kPending, identity->device, identity->inode);
  if (!Commit()) {
    GiveUp();
    return;
  }
  done_ = true;
  try {
    Record(State::kDone);
  } catch (const filesys::KeepFailure&) {
    // The log still says pending, and the copy is gone: the next restore records it done.
  }
  const std::string& restored = exists_ ? busy_ : folder_;
  filesys::JournalRecord("mail_restored", restored)
      .Text("kept_run", run_.name)
      .Text("kept_file", kept_.host_path)
      .Number("messages", static_cast<std::int64_t>(messages))
      .SizeBefore(size_before)
      .SizeNow("size_after")
      .Write();
  // The server's index no longer tells the mailbox's messages, as after a purge.
  const std::string index = mailbox::Companion(folder_, "IDX");
  if (filesys::FileInfo(index)) filesys::EraseFile(index);
}

// The copy takes the mailbox's place, in one rename that refuses to replace anything but
// the busy file it stands for, and that one only while nobody else has opened it.
bool MailboxRestore::Commit() {
  if (exists_) {
    if (locked_->ReplaceBy(copy_)) return true;
    const filesys::DosFile& busy = locked_->Busy();
    if (busy.Leased() && busy.Lease() != filesys::LeaseState::kHeld) SayOpenElsewhere();
    return false;
  }
  if (mailbox::MakeMailbox(copy_, folder_)) return true;
  if (filesys::FileInfo(folder_)) {
    PrintLine("   + Mail arrived in " + folder_ +
              " while it was restored; not restored (run the restore again).");
  }
  return false;
}

// Nothing is added: the log says so before the copy goes, and the busy file goes back.
void MailboxRestore::GiveUp() {
  // Let go first, so that a program waiting for the busy file's lease goes on.
  if (locked_) locked_->CloseBusy();
  bool copy_may_go = copy_made_;
  if (pending_) {
    try {
      Record(State::kUndone);
      pending_ = false;
    } catch (const filesys::KeepFailure& failure) {
      // While the log says pending, the copy must stay: without it the next restore would
      // take the mail for added.
      PrintLine("   + Warning: unable to write the restore log of " + run_.name + " (" +
                failure.reason + "); " + copy_ + " stays until the next restore of it.");
      copy_may_go = false;
    }
  }
  if (copy_may_go) filesys::EraseFile(copy_);
  copy_made_ = false;
  Unlock();
}

void MailboxRestore::Unlock() {
  if (!exists_) return;
  exists_ = false;
  const bool given_back = std::move(*locked_).GiveBack();
  locked_.reset();
  if (given_back) return;
  if (filesys::FileInfo(folder_)) {
    PrintLine("  + Mail arrived in " + folder_ + " while the mailbox was busy; " + busy_ +
              " stays beside it until the next run merges the two.");
  } else {
    PrintLine("  + Error: Unable to rename mailbox file.");
    PrintLine("    Please manually rename " + base::Quoted(busy_) + " as " + base::Quoted(folder_));
  }
}

End MailboxRestore::Run(std::uint64_t& messages) {
  try {
    if (FinishedBefore()) {
      PrintLine("   + " + folder_ + ": restored before; nothing added.");
      return End::kBefore;
    }
    ClearStrayCopy();
  } catch (const filesys::KeepFailure& failure) {
    PrintLine("   + Unable to read the restore log of " + run_.name + " (" + failure.reason +
              "); " + folder_ + " not restored.");
    return End::kSkipped;
  }
  if (!MayRestore()) return End::kSkipped;
  base::Guard(
      base::kPlaceRestore,
      [&] {
        try {
          CopyAndCommit(messages);
        } catch (const filesys::KeepFailure& failure) {
          PrintLine("   + Unable to read the kept file " + failure.host_path + " (" +
                    failure.reason + "); " + folder_ + " not restored.");
          GiveUp();
        }
      },
      [&](const base::StepFailure&) {
        if (!done_) GiveUp();
      });
  if (!done_) return End::kSkipped;
  Unlock();
  PrintLine("   + Restored " + GroupedNumber(messages) + " message" + Choose(messages != 1, "s", "") +
            " (" + GroupedNumber(kept_.size) + " bytes) to " + folder_);
  return End::kRestored;
}

// The kept files of the run that were asked for; each path asked for that names none gets a
// line and makes missing true.
std::vector<filesys::KeptMailbox> Chosen(const filesys::KeptRun& run,
                                        std::vector<filesys::KeptMailbox> all,
                                        const std::vector<std::string>& asked, bool& missing) {
  if (asked.empty()) return all;
  std::vector<filesys::KeptMailbox> chosen;
  for (const std::string& path : asked) {
    const std::optional<std::string> kept_path =
        filesys::KeptPathOf(path, filesys::CurrentDirectory());
    bool found = false;
    for (filesys::KeptMailbox& mailbox : all) {
      if (kept_path && filesys::UpperAscii(mailbox.kept_path) == filesys::UpperAscii(*kept_path)) {
        chosen.push_back(mailbox);
        found = true;
        break;
      }
    }
    if (!found) {
      PrintLine("   + Nothing of " + path + " is kept in " + run.name + ".");
      missing = true;
    }
  }
  return chosen;
}

}  // namespace

bool RestoreKeptRun(std::string_view run_name, const std::vector<std::string>& mailboxes) {
  std::optional<filesys::KeptRun> run;
  std::vector<filesys::KeptMailbox> all;
  Records records;
  try {
    run = filesys::FindKeptRun(run_name);
    if (!run) {
      PrintLine("Error: no kept run " + std::string(run_name) + " in " + filesys::KeepDirectory() +
                " (boxmend --kept lists them).");
      return false;
    }
    all = filesys::KeptMailboxes(*run);
    records = filesys::ReadRestoreLog(*run);
  } catch (const filesys::KeepFailure& failure) {
    PrintLine("Error: unable to read the kept mail in " + failure.host_path + " (" +
              failure.reason + ").");
    return false;
  }
  PrintLine("* Restoring kept run " + run->name);
  bool missing = false;
  std::uint64_t restored_messages = 0;
  std::uint64_t restored_mailboxes = 0;
  bool complete = true;
  for (const filesys::KeptMailbox& mailbox : Chosen(*run, std::move(all), mailboxes, missing)) {
    std::uint64_t messages = 0;
    const End end = MailboxRestore(*run, mailbox, records).Run(messages);
    if (end == End::kSkipped) complete = false;
    if (end == End::kRestored) {
      restored_messages += messages;
      ++restored_mailboxes;
    }
    filesys::FlushRunJournal();
  }
  PrintLine(Choose(restored_mailboxes == 0, "Nothing restored.",
                   "Restored " + GroupedNumber(restored_messages) + " message" +
                       Choose(restored_messages != 1, "s", "") + " to" +
                       base::NumberText(static_cast<std::int64_t>(restored_mailboxes)) +
                       " mailbox" + Choose(restored_mailboxes != 1, "es", "") + "."));
  return complete && !missing;
}

}  // namespace boxmend::housekeeping
