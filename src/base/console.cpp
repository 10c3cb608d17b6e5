#include "base/console.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "base/run_options.h"

namespace boxmend::base {
namespace {

std::string* console_capture = nullptr;
bool report_write_failed = false;

void WriteAll(std::string_view bytes) {
  if (report_write_failed) return;
  while (!bytes.empty()) {
    ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      // A closed or full standard output must not stop the repair work; the exit code
      // tells it at the end.
      report_write_failed = true;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void PrintLineEndingWith(std::string_view text, std::string_view line_end) {
  std::string line;
  line.reserve(text.size() + line_end.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    line.push_back((byte < 32 && byte != '\t') || byte == 127 ? '?' : c);
  }
  line += line_end;
  if (console_capture != nullptr) {
    *console_capture += line;
  } else {
    WriteAll(line);
  }
}

}  // namespace

void PrintLine(std::string_view text) { PrintLineEndingWith(text, "\r\n"); }

void PrintHostLine(std::string_view text) { PrintLineEndingWith(text, "\n"); }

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
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

void StartReport() {
  std::signal(SIGPIPE, SIG_IGN);
  report_write_failed = false;
}

bool ReportWriteFailed() { return report_write_failed; }

void SetConsoleCapture(std::string* capture) { console_capture = capture; }

}  // namespace boxmend::base
