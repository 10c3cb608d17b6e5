// The command line: banner, help, the parser and the option listings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace boxmend::driver {

// "BoxMend: MAVO POP3 Mailbox Repair Tool build 20110122".
void ShowBanner();
// One line: the program's name, the package version and the banner's build.
void ShowVersion();

// The first word of the command tail written the way a Linux user writes an option: it
// starts with '-' and is not a number (-5 is an age). The word right after a bare /R is
// /R's value and is left to it.
// --kept and --restore are the keep commands: their words follow them.
struct HostOption {
  enum class Kind { kNone, kHelp, kVersion, kKept, kRestore, kUnknown } kind = Kind::kNone;
  std::string word;
  bool words_before = false;       // other words stand before it
  std::vector<std::string> after;  // the words after it
};
HostOption FirstHostOption(std::string_view command_tail);

// The help text; throws RunEnd{kHelpShown}.
void ShowHelp();
// Fills Options from the command tail; errors print their line and throw
// RunEnd{kCommandLineError}. --help and -h show the help as /? does; any other option of the
// Linux form is an error.
void ParseCommandLine(std::string_view command_tail);
// The debug echo, the /R-against-age rule and the debug notice.
void ConfirmOptions(std::string_view command_tail);
// "* Active Options:" and its nine lines.
void ShowActiveOptions();

}  // namespace boxmend::driver
