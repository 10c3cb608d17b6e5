/*
 * Turns the text typed after the program name into the settings in base::Options, or ends the run
 * by throwing base::RunEnd. ParseCommandLine works on one copy of the text: it looks for host
 * options first, then cuts the switches and /R out, reads an age from what remains, and has the
 * leftover words reported. The steps share the global Options, so later checks depend on what
 * earlier steps wrote there. ConfirmOptions settles how the two ages combine and has to come after
 * the parsing; ShowActiveOptions prints the values as they stand when it is called.
 */
#include "driver/command_line.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/console.h"
#include "base/keyboard.h"
#include "base/run_end.h"
#include "base/run_options.h"
#include "base/text_helpers.h"
#include "base/text_value.h"
#include "driver/package_version.h"
#include "filesys/dos_names.h"

namespace boxmend::driver {

using base::Choose;
using base::DebugLine;
using base::NumberText;
using base::Options;
using base::PlainNumber;
using base::PrintLine;
using base::Quoted;
using base::RunEnd;
using base::RunOptions;
using base::TextValue;
using base::TrimBlanks;
using base::TrimmedBlanks;
using base::VerboseLine;

namespace {

// ShowHelp prints each entry as a line of its own. Nothing ties this text to the parsing code, so
// a new switch has to be described here by hand.
constexpr const char* kHelpText[] = {
    "",
    "This is a tool designed to be run before the MAVO boots. It looks in the",
    "current directory followed by the C:\\MAVO directory for the MAVO.CTL file.",
    "If a mail authority (MAIL_AUTH) file is referenced in the MAVO.CTL it is",
    "searched to locate all POP3 mail boxes.",
    "",
    "This tool can detect and repair the following:",
    " - Fix stranded busy mailboxes and unlock the files",
    " - Fix mailboxes marked both locked and unlocked at the same time",
    " - Remove empty mailboxes",
    " - Remove all pre-MAVO 6.0 mailbox index files",
    " - Age out old mail from active mailbox files",
    " - Fix un-terminated mailbox files (incorrect ending byte)",
    " - Find and repair corrupted POP3 folder files",
    " - Fix common message corruptions that crash email clients",
    "",
    "Syntax: BOXMEND [age] [/C] [/D] [/E] [/F] [/I] [/N] [/R#] [/V] [/?]",
    "",
    "age=The number of DAYS old that a message must be to be removed from a POP",
    "    mail box. The default of Zero (0) means do not age, -1 means follow system.",
    "/C =Compact directory after processing. This removes any DOS directory",
    "    extensions and may help improve disk performance.",
    "/D =Debug mode. This is more verbose than verbose mode.",
    "/E =Remove all empty mailbox files and any matching index files.",
    "/F =Find and repair common POP3 message corruptions.",
    "/I =Do not remove non-empty POP3 index files. The default removes all.",
    "/N =Network mode. This ignores drive letters used in control files and",
    "    may allow use of BoxMend through a LAN connection to the MAVO.",
    "/R#=Remove messages marked as retrieved (MAVO 6.0+ only) older than # days.",
    "/S =Include child subdirectories.",
    "/V =Verbose mode. This shows extra information to standard output.",
    "/? =This help display.",
};

// After the DOS help text, for --help and -h: what a Linux user sets and types.
constexpr const char* kLinuxHelpText[] = {
    "",
    "On Linux:",
    "  BOXMEND_DRIVE_<X>=<dir>   The host directory that is drive X: (A to Z); with",
    "                            none set, C: is /. Run in a directory on a drive.",
    "  BOXMEND_FREE_<X>=<bytes>  The free space that drive X: reports.",
    "  BOXMEND_JOURNAL=<file>    Append a JSON line for each change to the store.",
    "  BOXMEND_KEEP=<dir>        Keep the mail that a run takes out, below dir.",
    "  BOXMEND_KEEP_DAYS=<n>     Erase kept mail after n days (7; 0 keeps it).",
    "  --preview                 Show what a run would do, and change nothing.",
    "  --summary [<journal> [--run <start>]]",
    "                            A table of what a run changed.",
    "  --version                 The version.",
    "Exit codes: 0 done; 1 command line, settings, no MAVO.CTL or internal errors;",
    "2 no mail authority file, too little free space or a floppy drive; 3 invalid",
    "mailbox definitions; 4 done, but the report could not be written.",
    "The manual: man 8 boxmend",
};

constexpr const char* kBuild = "build 20110122";

// The range of the 16-bit age fields, held as doubles so that a parsed value can be compared
// before it is cast: casting a double outside the range of the target type is undefined in C++.
constexpr double kLargestAge = 32767;
constexpr double kSmallestAge = -32768;

// Does not return, so callers need no return of their own after it and can use the values they
// have just checked.
[[noreturn]] void FailWith(std::string_view message) {
  PrintLine(message);
  throw RunEnd{RunEnd::kCommandLineError};
}

// Cuts the first occurrence of a two-character switch (either case) out of the working
// text, with the blanks after it; true when there was one.
bool CutSwitch(std::string& text, std::string_view switch_text) {
  // The search runs on an upper-case copy while the cut is made in the text itself, so the words
  // left over keep the case they were typed in. The switch is found inside a word too: "30/V /E"
  // becomes "30/E". Only one occurrence goes; a second "/V" stays behind and ParseCommandLine
  // refuses it as an invalid switch.
  const std::size_t at = filesys::UpperAscii(text).find(switch_text);
  if (at == std::string::npos) return false;
  std::size_t rest = at + switch_text.size();
  while (rest < text.size() && text[rest] == ' ') ++rest;
  text.erase(at, rest - at);
  return true;
}

// A Windows command interpreter means the program runs in a DOS box that reaches the
// mail store through the network redirector, where rebuilding directories is not safe.
bool UnderWindows() {
  const char* comspec = std::getenv("COMSPEC");
  // With no COMSPEC set, /C is allowed.
  if (comspec == nullptr) return false;
  const std::string shell = filesys::UpperAscii(TrimmedBlanks(comspec));
  return shell.find("WINDOWS") != std::string::npos || shell.find("WINNT") != std::string::npos;
}

void ParsePlainSwitches(std::string& text) {
  // The switch is cut out even where it is refused, so the run goes on without compacting instead
  // of stopping at a leftover "/".
  if (CutSwitch(text, "/C")) {
    if (UnderWindows()) {
      PrintLine("Error! The /C switch is not valid through a network connection.");
    } else {
      Options.Compact = true;
    }
  }
  // Debug mode brings verbose mode with it, whether or not /V was typed.
  if (CutSwitch(text, "/D")) {
    Options.Debug = true;
    Options.Verbose = true;
  }
  if (CutSwitch(text, "/E")) Options.RemoveEmpty = true;
  if (CutSwitch(text, "/F")) Options.FixCorruption = true;
  // Assigned in both cases, unlike the other settings here, which are only ever switched on:
  // without /I it becomes true whatever it held before.
  Options.RemoveIndex = !CutSwitch(text, "/I");
  if (CutSwitch(text, "/N")) {
    Options.NetworkMode = true;
    PrintLine("NOTICE: performance will be noticeably slower through a LAN.");
  }
  if (CutSwitch(text, "/S")) Options.Subdirectories = true;
  if (CutSwitch(text, "/V")) Options.Verbose = true;
}

// /R# (also /R #): the retrieved age, made positive; it and the rest of its word go.
void ParseRetrievedAge(std::string& text) {
  // For "/R 10 30" the blank after the switch goes first, giving "/R10 30"; the value is 10, the
  // word "/R10" is erased, and the trim leaves "30" for ParseAge. Without /R the text and
  // Options.RetrievedAge stay as they were.
  const std::size_t at = filesys::UpperAscii(text).find("/R");
  if (at == std::string::npos) return;
  const std::size_t number_at = at + 2;
  while (number_at < text.size() && text[number_at] == ' ') text.erase(number_at, 1);
  // A value beyond the 16-bit field cannot be kept; it is refused like a zero one rather
  // than silently cut to some other age.
  const double days = std::fabs(std::trunc(TextValue(std::string_view(text).substr(number_at))));
  // The fraction is already gone here, so "/R0.5" counts as zero and is refused.
  if (days == 0 || days > kLargestAge) {
    FailWith("Error: Invalid retrieved message age given on command line.");
  }
  Options.RetrievedAge = static_cast<std::int16_t>(days);
  const std::size_t word_end = text.find(' ', at);
  text.erase(at, word_end == std::string::npos ? std::string::npos : word_end - at);
  text = TrimBlanks(text);
}

// A value of zero leaves Options.Age untouched, and so does a fraction such as 0.5, which
// truncates to zero. The range is checked after the truncation, so 32767.9 is taken as 32767 while
// 32768 ends the run.
void ParseAge(const std::string& text) {
  const double days = std::trunc(TextValue(text));
  if (days > kLargestAge || days < kSmallestAge) {
    FailWith("Error: Invalid age given on command line.");
  }
  if (days != 0) Options.Age = static_cast<std::int16_t>(days);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "-5", "-5.9" and "-.5" are ages; "-h", "--help", "-" and "--5" are not.
bool StartsWithNumber(std::string_view word) {
  // The first character is not tested: the caller has already seen that it is "-". The size checks
  // come before each index, so "-" and "-." are answered without reading past the word.
  if (word.size() > 1 && IsDigit(word[1])) return true;
  return word.size() > 2 && word[1] == '.' && IsDigit(word[2]);
}

// The match is exact and keeps to the case typed, unlike the slash switches: "--Help" and "-H" are
// kUnknown, which ParseCommandLine answers by ending the run.
HostOption::Kind KindOf(std::string_view word) {
  if (word == "--help" || word == "-h") return HostOption::Kind::kHelp;
  if (word == "--version") return HostOption::Kind::kVersion;
  return HostOption::Kind::kUnknown;
}

std::string OptionLine(bool on, std::string_view on_text, std::string_view off_text) {
  return "   " + Choose(on, on_text, off_text);
}

}  // namespace

void ShowBanner() { PrintLine(std::string("BoxMend: MAVO POP3 Mailbox Repair Tool ") + kBuild); }

void ShowVersion() {
  PrintLine(std::string("boxmend ") + kPackageVersion + " (MAVO POP3 Mailbox Repair Tool " +
            kBuild + ")");
}

// Walks the words and returns the first one that starts with "-" and is not a negative number, or
// a default HostOption when there is none. It reads Options neither before nor after, so it can be
// called ahead of the parsing.
HostOption FirstHostOption(std::string_view command_tail) {
  std::string_view rest = command_tail;
  bool after_bare_retrieved = false;
  while (true) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return HostOption{};
    rest.remove_prefix(start);
    const std::string_view word = rest.substr(0, rest.find(' '));
    rest.remove_prefix(word.size());
    if (word[0] == '-' && !after_bare_retrieved && !StartsWithNumber(word)) {
      return HostOption{KindOf(word), std::string(word)};
    }
    const std::string upper = filesys::UpperAscii(word);
    // A word ending in a bare "/R" has its number in the next word, so that word is left for
    // ParseRetrievedAge to judge even when it starts with "-". The flag is set anew for each word
    // and so covers just the one that follows.
    after_bare_retrieved = upper.size() >= 2 && upper.compare(upper.size() - 2, 2, "/R") == 0;
  }
}

void ShowHelp(bool with_linux_section) {
  for (const char* line : kHelpText) PrintLine(line);
  if (with_linux_section) {
    for (const char* line : kLinuxHelpText) PrintLine(line);
  }
  // Showing help ends the run; ParseCommandLine relies on this and has no return after its calls.
  throw RunEnd{RunEnd::kHelpShown};
}

// rest is what the parsing left of command_tail. The number at its start is the age and is
// skipped; each remaining piece is named once, in order of appearance.
std::vector<std::string> IgnoredWords(std::string_view command_tail, std::string_view rest) {
  std::vector<std::string> ignored;
  std::string_view left = rest.substr(base::NumberLength(rest));
  while (true) {
    const std::size_t start = left.find_first_not_of(' ');
    if (start == std::string_view::npos) return ignored;
    left.remove_prefix(start);
    const std::string_view piece = left.substr(0, left.find(' '));
    left.remove_prefix(piece.size());
    // A switch taken out of a word leaves the rest of it ("/DRYRUN" leaves "RYRUN"): the
    // word is named as it was typed.
    std::string word(piece);
    for (std::string_view typed = command_tail; !typed.empty();) {
      const std::string_view candidate = typed.substr(0, typed.find(' '));
      // The extra one steps over the blank after the word; the last word may have none, and the
      // minimum keeps the cut within the text.
      typed.remove_prefix(std::min(typed.size(), candidate.size() + 1));
      // The first typed word that holds the piece gives the name. A cut can also join two words:
      // "ab/V cd" leaves "abcd", which no typed word holds, so the piece is named as it stands.
      if (candidate.find(piece) != std::string_view::npos) {
        word.assign(candidate);
        break;
      }
    }
    if (std::find(ignored.begin(), ignored.end(), word) == ignored.end()) ignored.push_back(word);
  }
}

void ParseCommandLine(std::string_view command_tail) {
  const std::size_t first = command_tail.find_first_not_of(' ');
  std::string text(first == std::string_view::npos ? "" : command_tail.substr(first));
  // A "?" anywhere in the text is enough, and it wins over everything else typed.
  if (text.find('?') != std::string::npos) ShowHelp(false);
  // Checked before any switch takes effect, so a mistyped option touches nothing.
  const HostOption host_option = FirstHostOption(text);
  if (host_option.kind == HostOption::Kind::kHelp) ShowHelp(true);
  if (host_option.kind == HostOption::Kind::kUnknown) {
    FailWith("Error: Unknown option " + host_option.word + ". Type BOXMEND /? for help.");
  }
  // The plain switches go before /R so that one standing between /R and its number does no harm:
  // "/R /V 5" becomes "/R 5", and the retrieved age is 5.
  ParsePlainSwitches(text);
  ParseRetrievedAge(text);
  // Every known switch has been cut out by now, so any slash still in the text belongs to
  // something unknown or repeated.
  const std::size_t unknown = text.find('/');
  if (unknown != std::string::npos) {
    FailWith("Error: Invalid command line switch " +
             Quoted(filesys::UpperAscii(std::string_view(text).substr(unknown))));
  }
  ParseAge(text);
  // Checked once all switches are read, so the order in which /N and /C were typed does not
  // matter.
  if (Options.NetworkMode && Options.Compact) {
    FailWith("Error: Directory compacting is not supported through a LAN connection.");
  }
  ConfirmIgnoredWords(IgnoredWords(command_tail, text));
}

void ConfirmIgnoredWords(const std::vector<std::string>& words) {
  if (words.empty()) return;
  std::string named;
  for (const std::string& word : words) named += (named.empty() ? "" : ", ") + Quoted(word);
  base::SayOnStandardError(base::LinePriority::kWarning,
                           "ignored on the command line (neither a switch nor an age): " + named);
  // Someone at the terminal may have meant something else ("boxmend help"): nothing is
  // touched until they say so. A run of a service or a script is never asked.
  if (base::AskOnTerminal("boxmend: run the maintenance anyway? [y/N] ") == base::Answer::kNo) {
    base::SayOnStandardError(base::LinePriority::kWarning, "nothing done.");
    throw RunEnd{RunEnd::kCommandLineError};
  }
}

void ConfirmOptions(std::string_view command_tail) {
  DebugLine(std::string("Original command line: ").append(command_tail));
  // A message older than Age goes whether retrieved or not, so a longer retrieved age has no
  // effect: with 10 and /R30 the 30 is dropped. Equal ages are both kept. This comes before the
  // test for -2 below, which must see the final RetrievedAge.
  if (Options.RetrievedAge > 0 && Options.Age > 0 && Options.Age < Options.RetrievedAge) {
    VerboseLine("Notice: /R" + PlainNumber(Options.RetrievedAge) +
                " value is more than AGE value and will be ignored.");
    Options.RetrievedAge = 0;
  }
  // Only /R was given: the purge must still run, and -2 tells it that no age is in force.
  if (Options.Age < 1 && Options.RetrievedAge > 0) Options.Age = -2;
  if (Options.Debug) PrintLine("   + Debug mode active, maximum detail display");
}

void ShowActiveOptions() {
  const RunOptions& o = Options;
  PrintLine("* Active Options:");
  // The test is for nonzero, not for positive, so a negative age is also shown with its number on
  // the "+" line.
  PrintLine(OptionLine(o.Age != 0, "+ Roll-off messages older than" + NumberText(o.Age) + " days.",
                       "- No old message roll-off"));
  PrintLine(OptionLine(o.RetrievedAge != 0,
                       "+ Roll-off retrieved messages older than" + NumberText(o.RetrievedAge) +
                           " days.",
                       "- No retrieved message roll-off"));
  PrintLine(OptionLine(o.RemoveIndex, "+ Remove mailbox Index files",
                       "- Leave mailbox Index files unless mailbox changes"));
  PrintLine(OptionLine(o.RemoveEmpty, "+ Remove empty mailbox files", "- Ignore empty mailbox files"));
  PrintLine(OptionLine(o.FixCorruption, "+ Fix message corruption", "- Ignore message corruption"));
  PrintLine(OptionLine(o.NetworkMode, "+ LAN path processing mode", "- Local path processing mode"));
  PrintLine(OptionLine(o.Compact, "+ Compact directory extensions",
                       "- Ignore directory extensions"));
  PrintLine(OptionLine(o.Verbose, "+ Verbose reporting mode", "- Normal reporting mode"));
  PrintLine(OptionLine(o.Subdirectories, "+ Scan active POP3 directories and subdirectories",
                       "- Only scan active POP3 directories"));
}

}  // namespace boxmend::driver
