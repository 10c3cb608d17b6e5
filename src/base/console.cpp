#include "base/console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>

#include "base/run_options.h"

namespace boxmend::base {
namespace {

std::string* console_capture = nullptr;
std::string* standard_error_capture = nullptr;
bool report_write_failed = false;
int report_write_errno = 0;
// Whether standard output and standard error are the system journal (StartReport).
bool output_is_journal = false;
bool error_is_journal = false;
// The keys of the PrintLineOnce lines printed in this run (only the thread that prints the
// report prints them).
std::set<std::string, std::less<>> printed_once;
thread_local ReportSink* report_sink = nullptr;

// Writes bytes to fd in full; the errno of the failure, or 0.
int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

bool StartsWith(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}

// The text with control bytes as '?', the priority prefix first for the system journal, and
// its line end: LF for the journal, which shows a CR as binary data, else end.
std::string LineOf(std::string_view text, bool for_journal, std::string_view end) {
  std::string line;
  line.reserve(text.size() + 6);
  const LinePriority priority = for_journal ? LinePriorityOf(text) : LinePriority::kNormal;
  // A line of its own that begins with "<" (a text from mail, say) must not be read as a
  // priority: it gets the ordinary one in front.
  if (priority != LinePriority::kNormal || (for_journal && StartsWith(text, "<"))) {
    line = "<" + std::to_string(static_cast<int>(priority)) + ">";
  }
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    line.push_back((byte < 32 && byte != '\t') || byte == 127 ? '?' : c);
  }
  line += for_journal ? "\n" : end;
  return line;
}

// Writes a whole line to standard output, or to the capture.
void WriteLine(const std::string& line) {
  if (console_capture != nullptr) {
    *console_capture += line;
  } else if (!report_write_failed) {
    // A closed or full standard output must not stop the repair work; the exit code tells
    // it at the end.
    report_write_errno = WriteAll(STDOUT_FILENO, line);
    report_write_failed = report_write_errno != 0;
  }
}

}  // namespace

void PrintLine(std::string_view text) {
  if (report_sink != nullptr) {
    report_sink->Line(text);
    return;
  }
  WriteLine(LineOf(text, output_is_journal, "\r\n"));
}

void SetReportSink(ReportSink* sink) { report_sink = sink; }

bool ReportHeldBack() { return report_sink != nullptr; }

bool AtTurn() { return report_sink == nullptr || report_sink->AtTurn(); }

void DoInTurn(std::function<void()> work, std::function<void()> give_back) {
  if (report_sink == nullptr) {
    work();
    return;
  }
  report_sink->InTurn(std::move(work), std::move(give_back));
}

void PrintLineOnce(std::string_view key, std::string_view text) {
  if (report_sink != nullptr) {
    report_sink->LineOnce(key, text);
    return;
  }
  if (!printed_once.emplace(key).second) return;
  PrintLine(text);
}

void PrintHostLine(std::string_view text) { WriteLine(LineOf(text, output_is_journal, "\n")); }

LinePriority LinePriorityOf(std::string_view text) {
  if (StartsWith(text, "Internal Error") || StartsWith(text, "Too many internal errors!")) {
    return LinePriority::kError;
  }
  const std::size_t word = text.find_first_not_of(" *+-");
  if (word != std::string_view::npos &&
      (StartsWith(text.substr(word), "Warning") || StartsWith(text.substr(word), "WARNING"))) {
    return LinePriority::kWarning;
  }
  return LinePriority::kNormal;
}

void SayOnStandardError(LinePriority priority, std::string_view text) {
  const std::string said = std::string("boxmend: ") +
                           (priority == LinePriority::kError ? "error: " : "warning: ") +
                           std::string(text);
  std::string line = LineOf(said, false, "\n");
  if (error_is_journal) line = "<" + std::to_string(static_cast<int>(priority)) + ">" + line;
  if (standard_error_capture != nullptr) {
    *standard_error_capture += line;
  } else {
    // Nothing is left to tell a failure of standard error to.
    WriteAll(STDERR_FILENO, line);
  }
}

void VerboseLine(std::string_view text) {
  if (Options.Verbose) PrintLine(std::string("[V] ").append(text));
}

void DebugLine(std::string_view text) {
  if (Options.Debug) PrintLine(std::string("[D] ").append(text));
}

std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  quoted.append(text);
  quoted += '"';
  return quoted;
}

std::string Choose(bool flag, std::string_view a, std::string_view b) {
  return std::string(flag ? a : b);
}

std::string FirstWord(std::string_view text) {
  auto start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return "";
  text.remove_prefix(start);
  return std::string(text.substr(0, text.find(' ')));
}

std::string PlainNumber(std::int64_t number) { return std::to_string(number); }

std::string NumberText(std::int64_t number) {
  return number < 0 ? std::to_string(number) : " " + std::to_string(number);
}

std::string GroupedNumber(std::uint64_t number) {
  std::string digits = std::to_string(number);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where a multiple of three digits remains: 1234567 gets one before the 2 and
    // one before the 5.
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

void StartReport() {
  std::signal(SIGPIPE, SIG_IGN);
  report_write_failed = false;
  report_write_errno = 0;
  printed_once.clear();
  const char* journal_stream = std::getenv("JOURNAL_STREAM");
  output_is_journal = IsJournalStream(STDOUT_FILENO, journal_stream);
  error_is_journal = IsJournalStream(STDERR_FILENO, journal_stream);
}

bool ReportWriteFailed() { return report_write_failed; }

std::string ReportWriteError() {
  return report_write_failed ? std::strerror(report_write_errno) : "";
}

bool IsJournalStream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  // Two decimal numbers and one colon, nothing else.
  const std::string_view value(journal_stream);
  const std::size_t colon = value.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon + 1 == value.size() ||
      value.find_first_not_of("0123456789:") != std::string_view::npos ||
      value.find(':', colon + 1) != std::string_view::npos) {
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  return std::strtoull(journal_stream, nullptr, 10) == info.st_dev &&
         std::strtoull(journal_stream + colon + 1, nullptr, 10) == info.st_ino;
}

void SetConsoleCapture(std::string* capture) { console_capture = capture; }

void SetStandardErrorCapture(std::string* capture) { standard_error_capture = capture; }

}  // namespace boxmend::base
