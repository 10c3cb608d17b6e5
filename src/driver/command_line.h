// The command line: banner, help, the parser and the option listings.
#pragma once

#include <string_view>

namespace boxmend::driver {

// "BoxMend: MAVO POP3 Mailbox Repair Tool build 20110122".
void ShowBanner();
// The help text; throws RunEnd{0}.
void ShowHelp();
// Fills Options from the command tail; errors print their line and throw RunEnd{1}.
void ParseCommandLine(std::string_view command_tail);
// The debug echo, the /R-against-age rule and the debug notice.
void ConfirmOptions(std::string_view command_tail);
// "* Active Options:" and its nine lines.
void ShowActiveOptions();

}  // namespace boxmend::driver
