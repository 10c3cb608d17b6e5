// Placeholder until this unit is built.
#include "config/mail_authority.h"

namespace boxmend::config {
std::int16_t MailboxAge = -1;
std::int16_t MailboxRetrievedAge = -1;
void CheckTrailingComments() {}
struct MailAuthority::Index {};
MailAuthority::MailAuthority(std::unique_ptr<Index> index) : index_(std::move(index)) {}
MailAuthority::~MailAuthority() = default;
MailAuthority::MailAuthority(MailAuthority&&) noexcept = default;
MailAuthority& MailAuthority::operator=(MailAuthority&&) noexcept = default;
MailAuthority MailAuthority::Load() { return MailAuthority(std::make_unique<Index>()); }
void LookupMailAuthority(const MailAuthority&, std::string_view) {}
}  // namespace boxmend::config
