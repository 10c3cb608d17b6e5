// Console reporting and the string helpers every report line is built from.
// Ground floor: includes nothing of the program but the run options.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace boxmend::base {

// Writes text + CR LF to standard output at once. Bytes below 32 (other than TAB) and
// byte 127 are written as '?', so a mail header cannot drive the user's terminal. When
// standard output is the system journal (StartReport), the line ends in LF instead, and an
// internal-error or warning line starts with its priority (LinePriorityOf).
void PrintLine(std::string_view text);
// The same with LF alone, for text that is no part of a report (a summary read back from a
// journal, for a Linux reader).
void PrintHostLine(std::string_view text);

// How much a report line matters to the system journal: the syslog priority that its "<N>"
// prefix gives. Internal errors ("Internal Error ...", "Too many internal errors!") are
// errors; a line whose first word, after blanks and a "*", "+" or "-" bullet, is "Warning"
// or "WARNING" is a warning; the rest are ordinary report lines, written without a prefix
// (the journal keeps them at its default, informational).
enum class LinePriority { kNormal = 6, kWarning = 4, kError = 3 };
LinePriority LinePriorityOf(std::string_view text);

// One line for whoever runs the program, on standard error, outside the report:
// "boxmend: warning: " or "boxmend: error: " + text + LF, control bytes as PrintLine writes
// them, and the priority prefix first when standard error is the system journal.
void SayOnStandardError(LinePriority priority, std::string_view text);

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
// half way through a rewrite for it), and no write has failed yet. Standard output and
// standard error are each examined once: either is the system journal when JOURNAL_STREAM
// ("<device>:<inode>", set by the service manager) names the stream it is.
void StartReport();
// Whether a report line could not be written (a full disk, a closed pipe). From the first
// failure on nothing more is written, so what was written has no holes.
bool ReportWriteFailed();
// Why the first report line could not be written ("Broken pipe"); empty while none failed.
std::string ReportWriteError();

// Whether the stream on descriptor fd is the one that journal_stream ("<device>:<inode>",
// decimal, as JOURNAL_STREAM holds it) names. False for a value of another form.
bool IsJournalStream(int fd, const char* journal_stream);

// Tests: while a capture is set, console lines are appended to it (line ends included)
// instead of being written to standard output, and the standard error lines to their own.
// nullptr restores the stream.
void SetConsoleCapture(std::string* capture);
void SetStandardErrorCapture(std::string* capture);

}  // namespace boxmend::base
