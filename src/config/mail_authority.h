// The mail authority file: trailing comment check and the per-mailbox age lookup.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace boxmend::config {

// The ages the purge applies to the current folder file.
extern std::int16_t MailboxAge;
extern std::int16_t MailboxRetrievedAge;

// In debug mode: warns about lines of the mail authority file with a trailing comment.
void CheckTrailingComments();

// The mail authority file, read once and indexed so that each lookup answers what a
// line-by-line search from the top of the file would answer, verbose lines included.
class MailAuthority {
 public:
  // Reads the file named by MailAuthPath.
  static MailAuthority Load();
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
// of its POP3 line, or the run's ages.
void LookupMailAuthority(const MailAuthority& authority, std::string_view folder_path);

}  // namespace boxmend::config
