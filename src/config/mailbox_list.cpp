// Placeholder until this unit is built.
#include "config/mailbox_list.h"

namespace boxmend::config {
std::vector<std::string> MailboxDirs;
void BuildMailboxList() {}
bool ValidateFolderName(std::string_view) { return false; }
void AddMailboxDir(std::string_view) {}
}  // namespace boxmend::config
