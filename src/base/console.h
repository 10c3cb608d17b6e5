// Console reporting and the string helpers every report line is built from.
// Ground floor: includes nothing of the program but the run options.
#pragma once

#include <cstdint>
#include <functional>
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

// Where the report lines of the calling thread go instead of standard output while it works
// ahead of the report (a thread of the store run that takes a directory before its turn):
// they are kept there in order, for the thread that prints the report to print once their
// turn comes, so that the report reads as if one thread had done all the work. The same
// thread that prints them does, in their place, the work that must wait for its turn.
class ReportSink {
 public:
  virtual ~ReportSink() = default;
  virtual void Line(std::string_view text) = 0;
  // A line printed at most once in the run (PrintLineOnce): the first in the report's order.
  virtual void LineOnce(std::string_view key, std::string_view text) = 0;
  // True when the report has come to the mailbox in hand: all that comes before it is
  // printed and done, so the thread may change what cannot be undone. False while the
  // thread is ahead: the mailbox is then to be given back as it was, and is done again in
  // its turn by the thread that prints the report (its lines so far, and those that follow
  // until the mailbox ends, are dropped).
  virtual bool AtTurn() = 0;
  // Work that must wait for its turn, for the thread that prints the report to do when it
  // comes there; give_back in its stead when the run ends before (its third internal error).
  virtual void InTurn(std::function<void()> work, std::function<void()> give_back) = 0;
};
// Sets the calling thread's sink; nullptr: its lines go to standard output again.
void SetReportSink(ReportSink* sink);
// True when the calling thread's lines go to a sink: it works ahead of the report, so it
// must not draw on the terminal or take keys.
bool ReportHeldBack();
// The calling thread's sink's AtTurn; true without a sink.
bool AtTurn();
// work at once without a sink; otherwise handed to the sink (InTurn).
void DoInTurn(std::function<void()> work, std::function<void()> give_back);

// PrintLine of text unless a line of the same key was printed before in this run (a notice
// that holds for the whole run).
void PrintLineOnce(std::string_view key, std::string_view text);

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
// half way through a rewrite for it), no write has failed yet and no PrintLineOnce line was
// printed. Standard output and standard error are each examined once: either is the system
// journal when JOURNAL_STREAM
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
