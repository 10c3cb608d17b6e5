// Console reporting and the string helpers every report line is built from.
// Ground floor: includes nothing of the program but the run options.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace boxmend::base {

// Writes text + CR LF to standard output at once. Bytes below 32 (other than TAB) and
// byte 127 are written as '?', so a mail header cannot drive the user's terminal.
void PrintLine(std::string_view text);
// The same with LF alone, for text that is no part of a report (a summary read back from a
// journal, for a Linux reader).
void PrintHostLine(std::string_view text);

// "[V] " + text when Verbose is set; nothing otherwise.
void VerboseLine(std::string_view text);
// "[D] " + text when Debug is set; nothing otherwise.
void DebugLine(std::string_view text);

// text between double quotes.
std::string Quoted(std::string_view text);
// a when flag is true, b otherwise.
std::string Choose(bool flag, std::string_view a, std::string_view b);
// The text before the first blank, leading blanks removed; empty for a blank text.
std::string FirstWord(std::string_view text);

// Decimal with a leading blank for zero and positive numbers, "-" for negative ones.
std::string NumberText(std::int64_t number);
// Decimal without the leading blank.
std::string PlainNumber(std::int64_t number);
// Commas between groups of three digits, no blanks: 1234 gives "1,234".
std::string GroupedNumber(std::uint64_t number);

// A new run's report: a broken pipe becomes a failed write (the run must never be killed
// half way through a rewrite for it), and no write has failed yet.
void StartReport();
// Whether a report line could not be written (a full disk, a closed pipe). From the first
// failure on nothing more is written, so what was written has no holes.
bool ReportWriteFailed();

// Tests: while a capture is set, console lines are appended to it (CR LF included)
// instead of being written to standard output. nullptr restores standard output.
void SetConsoleCapture(std::string* capture);

}  // namespace boxmend::base
