// The repaired copy of a mailbox (NAME.BAK) as the corruption scan writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "filesys/copy_space.h"
#include "filesys/dos_file.h"

namespace boxmend::messages {

// Most mailboxes need no repair and their copy is thrown away, so as long as everything
// written is the mailbox's own bytes in their own places, none of it reaches the file. The
// first piece that differs brings that unchanged front over from the mailbox first, NULs
// made blanks as the line reader hands them out; from then on the file holds exactly what
// was written. A copy made later is made only then, or at Complete: one that stays unchanged
// is never made at all. Failures throw filesys::DosFailure.
class RepairedCopy {
 public:
  // copy_path: the copy, made beside the mailbox of mailbox_length bytes open as mailbox,
  // empty, now when make_now is set, else when the first byte must reach it. The front is read
  // through mailbox (a second open would break the lease the rewrite holds on it), which
  // must stay open while the copy is written; its position is left as it was.
  RepairedCopy(std::string copy_path, filesys::DosFile& mailbox, std::uint64_t mailbox_length,
               bool make_now);

  // text is the mailbox's bytes from offset from on, as the line reader handed them out.
  void WriteOriginal(std::string_view text, std::uint64_t from) {
    // A last line that lacks its LF gets one from the reader: that LF is not the mailbox's.
    if (deferred_ && from == front_ && from + text.size() <= mailbox_length_) {
      front_ += text.size();
      return;
    }
    Write(text);
  }
  // text that is not the mailbox's own, or not in its place.
  void Write(std::string_view text);
  // The mailbox the copy is made of.
  const std::string& mailbox_path() const { return mailbox_path_; }
  // Puts everything written so far into the file, made now if it was not yet, and flushes
  // it to the disk.
  void Complete();
  // Closes the file, if it was made.
  void Close();
  // True once the file was made (it is the caller's to erase).
  bool made() const { return file_.has_value(); }
  // The room the bytes written hold on the copy's drive, counted while the copy is made ahead
  // of the report (filesys/copy_space.h): taken along by whoever keeps the copy.
  filesys::CopySpace TakeSpace() { return std::move(space_); }

 private:
  filesys::DosFile& File();
  void BringFront();

  std::string copy_path_;
  filesys::DosFile& mailbox_;
  std::string mailbox_path_;
  std::uint64_t mailbox_length_;
  std::optional<filesys::DosFile> file_;
  filesys::CopySpace space_;
  bool deferred_ = true;      // the file still lacks the front below
  std::uint64_t front_ = 0;   // mailbox bytes [0, front_) written, not yet in the file
};

}  // namespace boxmend::messages
