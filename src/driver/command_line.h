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
struct HostOption {
  enum class Kind { kNone, kHelp, kVersion, kUnknown } kind = Kind::kNone;
  std::string word;
};
HostOption FirstHostOption(std::string_view command_tail);

// The help text, with a short section on the Linux side (variables, options, exit codes,
// the manual) after it when with_linux_section is set; throws RunEnd{kHelpShown}.
void ShowHelp(bool with_linux_section);
// Fills Options from the command tail; errors print their line and throw
// RunEnd{kCommandLineError}. /? shows the help text; --help and -h show it with the Linux
// section; any other option of the Linux form is an error. Words that are neither a switch
// nor the age are ignored, and said so (ConfirmIgnoredWords).
void ParseCommandLine(std::string_view command_tail);

// The words of command_tail that the run ignores: those of rest (what is left of the tail
// once the switches are taken out) after the number that is the age. Each is named as it was
// typed (the word of command_tail it is part of), once.
std::vector<std::string> IgnoredWords(std::string_view command_tail, std::string_view rest);
// For words the run ignores: a warning on standard error naming them; then, when standard
// input is a terminal, the question whether to go on, asked before anything is touched. An
// answer other than yes ends the run (RunEnd{kCommandLineError}).
void ConfirmIgnoredWords(const std::vector<std::string>& words);
// The debug echo, the /R-against-age rule and the debug notice.
void ConfirmOptions(std::string_view command_tail);
// "* Active Options:" and its nine lines.
void ShowActiveOptions();

}  // namespace boxmend::driver
