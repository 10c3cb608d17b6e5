/*
 * Turns the offsets a rewrite reports while it reads into byte ranges, and appends those ranges
 * from the busy file to a kept file. Take or Stray opens a range and Boundary closes it; a closed
 * message range waits, so that a neighbour can join it, until a message that stays, a later piece
 * or End sends it on. All ranges pass through Keep, which counts them and writes only when write_
 * is set.
 */
#include "messages/kept_messages.h"

#include <utility>

#include "base/console.h"
#include "filesys/change_journal.h"

namespace boxmend::messages {

KeptMessages::KeptMessages(std::string folder_path, std::string_view what, bool write)
    : folder_path_(std::move(folder_path)), what_(what), write_(write) {}

void KeptMessages::ReadFrom(const filesys::DosFile& busy) { busy_ = &busy; }

void KeptMessages::Take(std::uint64_t from) {
  // Taken already: one message is taken once.
  if (open_ && !stray_) return;
  ++messages_;
  if (stray_piece_) {
    const auto [stray_from, stray_to] = *stray_piece_;
    stray_piece_.reset();
    Keep(stray_from, stray_to, true);
  }
  // from_ stays at the start of the earlier message: Take(100), Boundary(250), Take(250),
  // Boundary(400) leaves one piece [100, 400) with messages_ at 2.
  if (pending_ && end_ == from) {
    // The message right after the last one taken: one piece with it.
    pending_ = false;
    open_ = true;
    return;
  }
  KeepWaiting();
  open_ = true;
  stray_ = false;
  from_ = from;
}

void KeptMessages::Stray(std::uint64_t from) {
  open_ = true;
  stray_ = true;
  from_ = from;
}

void KeptMessages::TakeFront(std::uint64_t length) {
  Keep(0, length, true);
}

void KeptMessages::Boundary(std::uint64_t at) {
  if (!open_) {
    // A message that stays lies between what waits and anything taken later.
    KeepWaiting();
    return;
  }
  open_ = false;
  if (stray_) {
    // Held back rather than kept: without a later Take these bytes are neither counted nor
    // written.
    if (at > from_) stray_piece_.emplace(from_, at);
    return;
  }
  pending_ = true;
  end_ = at;
}

void KeptMessages::End(std::uint64_t at) {
  Boundary(at);
  KeepWaiting();
}

void KeptMessages::KeepWaiting() {
  if (!pending_) return;
  pending_ = false;
  Keep(from_, end_, false);
}

void KeptMessages::Keep(std::uint64_t from, std::uint64_t to, bool stray) {
  if (to <= from) return;
  // Counted before the write_ test, so a preview arrives at the same totals.
  bytes_ += to - from;
  // Stray bytes are one message of the kept file, behind the separator made for them.
  if (stray) ++messages_;
  if (!write_) return;
  try {
    // Made at the first piece that isn't empty; ReadFrom must have set busy_ by then.
    if (!file_) file_.emplace(folder_path_, *busy_);
    if (stray) file_->Append(filesys::KeptStraySeparator());
    file_->AppendFrom(from, to - from);
  } catch (const filesys::KeepFailure& failure) {
    Refuse(failure);
  }
}

// file_ is left as it is, so Undo can still cut back pieces appended before the failure.
void KeptMessages::Refuse(const filesys::KeepFailure& failure) {
  base::PrintLine("  + Unable to keep " + what_ + " " + folder_path_ + " (" + failure.reason +
                  "); left as it was.");
  base::DebugLine(failure.host_call + " " + failure.host_path);
  throw KeepRefused{};
}

void KeptMessages::StartSecure() {
  if (file_) file_->StartSync();
}

void KeptMessages::Secure() {
  if (!file_) return;
  try {
    file_->Sync();
  } catch (const filesys::KeepFailure& failure) {
    Refuse(failure);
  }
}

void KeptMessages::Undo() {
  open_ = pending_ = false;
  stray_piece_.reset();
  if (!file_) return;
  if (!file_->CutBack()) {
    base::PrintLine("  + Warning: unable to cut back the kept file " + file_->host_path() +
                    "; it also holds mail that is still in " + folder_path_ + ".");
  }
  // With file_ gone, Secure does nothing and Journal records nothing for a writing run.
  file_.reset();
}

void KeptMessages::Journal(std::string_view busy_path) const {
  if (!write_) {
    // A preview: what a run would keep, and no kept file.
    if (bytes_ == 0) return;
    filesys::JournalRecord("mail_kept", busy_path)
        .Number("kept_size", static_cast<std::int64_t>(bytes_))
        .Number("messages", static_cast<std::int64_t>(messages_))
        .Write();
    return;
  }
  if (!file_ || file_->appended() == 0) return;
  filesys::JournalRecord("mail_kept", busy_path)
      .Text("kept_file", file_->host_path())
      .Number("kept_offset", static_cast<std::int64_t>(file_->start()))
      .Number("kept_size", static_cast<std::int64_t>(file_->appended()))
      .Number("messages", static_cast<std::int64_t>(messages_))
      .Write();
}

}  // namespace boxmend::messages
