// What a rewrite takes out of a mailbox, as pieces of the busy file that the rewrite names by
// their offsets while it reads: appended as they stood to the mailbox's kept file when the
// run keeps mail (filesys/kept_mail.h), and counted either way, so that a preview can tell
// what a run would keep without writing anything.
//
// The pieces go to the kept file as they end, neighbours joined, straight from the busy file
// (its NULs and all, not as the line reader hands lines out); bytes that are no message (the
// stray start of a mailbox) get a separator line of their own first, so that the kept file
// is a mailbox. Before the rewrite's copy takes the mailbox's place the kept file must be on
// the disk (Secure); a rewrite given up after bytes were kept cuts the kept file back (Undo),
// or a restore would add mail that the mailbox still holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "filesys/kept_mail.h"

namespace boxmend::filesys {
class DosFile;
}

namespace boxmend::messages {

// Thrown when the kept file cannot be written; the line that says so is printed already.
struct KeepRefused {};

class KeptMessages {
 public:
  // folder_path: the mailbox, as the report names it; what: how its line names what was taken
  // ("the mail purged from"). write: append to the kept file, or only count.
  KeptMessages(std::string folder_path, std::string_view what, bool write);
  // The busy file the pieces are read from, open while they are taken (Take to End).
  void ReadFrom(const filesys::DosFile& busy);

  // The message that starts at from is taken out, up to the next Boundary.
  void Take(std::uint64_t from);
  // Bytes that are no message, from from up to the next Boundary, before the mailbox's first
  // message: taken out with the message taken next, if one is.
  void Stray(std::uint64_t from);
  // The bytes of the mailbox's start up to length, which are no message, are taken out.
  void TakeFront(std::uint64_t length);
  // A message that stays starts at at: what was taken before it ends there.
  void Boundary(std::uint64_t at);
  // The busy file ends at at: what was taken before goes to the kept file now, while the busy
  // file is still open. Throws KeepRefused (the line printed).
  void End(std::uint64_t at);

  // Starts the kept file's way to the disk, for the flush of the copy to take it along.
  void StartSecure();
  // The kept file on the disk, after End. Throws KeepRefused (the line printed).
  void Secure();
  // Gives back what was kept; a kept file that cannot be cut back is named in a line.
  void Undo();
  // The journal's record of what was kept ("mail_kept"), for the mailbox at busy_path.
  void Journal(std::string_view busy_path) const;

  // Messages taken out and their bytes (the separator lines made for stray bytes not counted).
  std::uint64_t messages() const { return messages_; }
  std::uint64_t bytes() const { return bytes_; }
  bool writes() const { return write_; }

 private:
  // Appends [from, to) of the busy file; a failure is printed and thrown as KeepRefused.
  void Keep(std::uint64_t from, std::uint64_t to, bool stray);
  // The piece that waits for a neighbour goes to the kept file.
  void KeepWaiting();
  [[noreturn]] void Refuse(const filesys::KeepFailure& failure);

  std::string folder_path_;
  std::string what_;
  bool write_;
  const filesys::DosFile* busy_ = nullptr;
  std::optional<filesys::KeptFile> file_;
  std::uint64_t messages_ = 0;
  std::uint64_t bytes_ = 0;
  // The piece being taken: [from_, ...) while open_; once it ended, [from_, end_) waits
  // (pending_) in case the next message taken starts right there and joins it.
  bool open_ = false;
  bool pending_ = false;
  bool stray_ = false;  // the piece is stray bytes
  std::uint64_t from_ = 0;
  std::uint64_t end_ = 0;
  // Stray bytes before the first message, kept only when a message is taken too.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> stray_piece_;
};

}  // namespace boxmend::messages
