#include "filesys/host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

namespace boxmend::filesys {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kReadSize = 1 << 16;

std::string ErrorText(int host_errno) {
  return std::strerror(host_errno);
}

// Calls line(text) for every line of the file (without its LF); a line longer than
// kLongestJournalLine is handed on as nullopt. Empty when read to the end.
std::string EachLine(int fd, const std::function<void(std::optional<std::string_view>)>& line) {
  std::vector<char> buffer(kReadSize);
  std::string pending;
  bool too_long = false;
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return ErrorText(errno);
    if (got == 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      const std::size_t lf = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, lf);
      if (!too_long) {
        if (pending.size() + piece.size() > kLongestJournalLine) {
          too_long = true;
          std::string().swap(pending);
        } else {
          pending.append(piece);
        }
      }
      if (lf == std::string_view::npos) break;
      line(too_long ? std::nullopt : std::optional<std::string_view>(pending));
      pending.clear();
      too_long = false;
      chunk.remove_prefix(lf + 1);
    }
  }
  if (too_long || !pending.empty()) {
    line(too_long ? std::nullopt : std::optional<std::string_view>(pending));
  }
  return std::string();
}

std::optional<Json> ParsedRecord(std::string_view line) {
  Json record = Json::parse(line, nullptr, false);
  if (record.is_discarded() || !record.is_object()) return std::nullopt;
  return record;
}

// Opens the journal for reading, or says why it cannot.
int OpenJournal(const std::string& host_file, JournalReading& reading) {
  const int fd = ::open(host_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) reading.error = ErrorText(errno);
  return fd;
}

}  // namespace

std::optional<std::string> RunOfJournalLine(std::string_view line) {
  // The journal writes "run" first and never escapes a character of it: most lines are
  // told without a parse.
  constexpr std::string_view kStart = "{\"run\":\"";
  if (line.starts_with(kStart)) {
    const std::size_t end = line.find('"', kStart.size());
    const std::size_t escape = line.find('\\', kStart.size());
    if (end != std::string_view::npos && (escape == std::string_view::npos || escape > end)) {
      return std::string(line.substr(kStart.size(), end - kStart.size()));
    }
  }
  const std::optional<Json> record = ParsedRecord(line);
  if (!record) return std::nullopt;
  const auto run = record->find("run");
  if (run == record->end() || !run->is_string()) return std::string();
  return run->get<std::string>();
}

JournalReading ReadJournalRun(const std::string& host_file, const std::optional<std::string>& run,
                              const std::function<void(const Json&)>& take) {
  JournalReading reading;
  // The first pass finds the last run and counts the lines that are no record of any run;
  // the second hands on the run's records and counts those of them cut short.
  int fd = OpenJournal(host_file, reading);
  if (fd < 0) return reading;
  bool found = false;
  reading.error = EachLine(fd, [&](std::optional<std::string_view> line) {
    if (line && line->empty()) return;
    const std::optional<std::string> of = line ? RunOfJournalLine(*line) : std::nullopt;
    if (!of) {
      ++reading.unreadable_lines;
      return;
    }
    if (of->empty()) return;
    reading.latest_run = *of;
    if (run && *of == *run) found = true;
  });
  ::close(fd);
  if (!reading.error.empty()) return reading;
  const std::string wanted = run ? *run : reading.latest_run;
  if (wanted.empty() || (run && !found)) return reading;
  reading.run = wanted;
  fd = OpenJournal(host_file, reading);
  if (fd < 0) return reading;
  reading.error = EachLine(fd, [&](std::optional<std::string_view> line) {
    if (!line || RunOfJournalLine(*line) != wanted) return;
    if (const std::optional<Json> record = ParsedRecord(*line)) {
      take(*record);
    } else {
      ++reading.unreadable_lines;  // a record of the run cut short
    }
  });
  ::close(fd);
  return reading;
}

std::string WriteHostFile(const std::string& host_path, std::string_view bytes) {
  // Written beside it under a new name and renamed over it: a link planted at host_path (in
  // a directory others may write to) is replaced, never followed, and no reader sees half
  // a page.
  const std::size_t slash = host_path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : host_path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? host_path : host_path.substr(slash + 1);
  std::string temporary = directory + (directory == "." ? "/." : ".") + name + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return ErrorText(errno);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  int error = ::fchmod(fd, 0666 & ~mask) == 0 ? 0 : errno;
  while (error == 0 && !bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      error = put < 0 ? errno : ENOSPC;
    } else {
      bytes.remove_prefix(static_cast<std::size_t>(put));
    }
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), host_path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return ErrorText(error);
  }
  return std::string();
}

}  // namespace boxmend::filesys
