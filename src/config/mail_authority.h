// The mail authority file: trailing comment check and the per-mailbox age lookup.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace boxmend::config {

// The ages the purge applies to the current folder file: the calling thread's, as the last
// lookup of that thread set them.
extern thread_local std::int16_t MailboxAge;
extern thread_local std::int16_t MailboxRetrievedAge;

// In debug mode: warns about lines of the mail authority file with a trailing comment (a ";"
// or "#" right after a blank, on a line that is not itself a comment), with the line's
// number. Throws DosFailure when the file cannot be read.
void CheckTrailingComments();

// The mail authority file, open for the lookups, with an index of its POP3 lines: for each
// line that names a mailbox, a hash of the mailbox path and where the line starts. A lookup
// reads its own lines again from the file, so the index stays small whatever the file's
// size, and answers what a line-by-line search from the top of the file would answer,
// verbose lines included.
class MailAuthority {
 public:
  // Opens the file named by MailAuthPath and reads it once to index it; the run options
  // (NetworkMode) decide how its paths are read and are not to change while it is in use.
  // Throws DosFailure when the file cannot be opened or read.
  static MailAuthority Load();
  // The file opened once more, for the lookups of another thread: the index is shared, the
  // read handle is the new one's own. Throws DosFailure when the file cannot be opened.
  MailAuthority OpenAgain() const;
  ~MailAuthority();
  MailAuthority(MailAuthority&&) noexcept;
  MailAuthority& operator=(MailAuthority&&) noexcept;

  struct Index;

 private:
  explicit MailAuthority(std::unique_ptr<Index> index);
  std::unique_ptr<Index> index_;
  friend void LookupMailAuthority(const MailAuthority& authority, std::string_view folder_path);
};

// Sets MailboxAge and MailboxRetrievedAge for the folder file from the XU= and XR= settings
// of its POP3 line, or the run's ages (Age, RetrievedAge) where there is none or it says -1.
// The key is the path before its first ".", upper case, drive-stripped in network mode; an
// empty key changes nothing. Verbose lines: "Looking for", a "Found" line for every POP3 line
// of the key up to the first one with a setting, its "Set XU=" / "Set XR=" lines, and the
// orphan notice when no setting was found. Reads the open file (one lookup at a time on one
// MailAuthority; threads of their own take one each, OpenAgain);
// a line read back that no longer names the key (the file was changed since Load) is passed
// over, so a lookup never takes another mailbox's line. Throws DosFailure when the file
// cannot be read.
void LookupMailAuthority(const MailAuthority& authority, std::string_view folder_path);

}  // namespace boxmend::config
