#include "config/config_lines.h"

#include <algorithm>
#include <utility>

#include "base/run_options.h"
#include "base/text_helpers.h"

namespace boxmend::config {

thread_local std::int32_t ConfigLineNumber = 0;

namespace {

constexpr char kEndOfFile = '\x1a';  // Ctrl-Z: editors of the DOS era end text files with it
constexpr std::size_t kRereadBytes = 4096;  // the read that brings back one line

// A mailbox definition switched off with "; " stays visible to the mailbox list when its
// first field still names an address.
bool IsDisabledMailbox(std::string_view line) {
  constexpr std::string_view kPrefix = "; POP3 ";
  if (line.substr(0, kPrefix.size()) != kPrefix) return false;
  return base::GetField(line.substr(kPrefix.size() - 1), 1).find('@') != std::string::npos;
}

// Where the text of the current line stops in buffer: CR, LF or Ctrl-Z; npos when none is
// left. A plain loop: find_first_of with a set of three tests each byte against the set.
std::size_t LineStop(const std::string& buffer, std::size_t from) {
  for (std::size_t at = from; at < buffer.size(); ++at) {
    const char c = buffer[at];
    if (c == '\r' || c == '\n' || c == kEndOfFile) return at;
  }
  return std::string::npos;
}

bool IsComment(std::string_view line) {
  const std::size_t first = line.find_first_not_of(' ');
  return first != std::string_view::npos && (line[first] == ';' || line[first] == '#');
}

}  // namespace

ConfigFile::ConfigFile(filesys::DosFile file, std::size_t chunk_bytes)
    : file_(std::move(file)), chunk_bytes_(std::max<std::size_t>(chunk_bytes, 1)) {
  ConfigLineNumber = 0;
}

bool ConfigFile::Fill() {
  if (next_ < buffer_.size()) return true;
  if (ended_) return false;
  buffer_.resize(chunk_bytes_);
  buffer_.resize(file_.Read(buffer_.data(), chunk_bytes_));
  next_ = 0;
  if (buffer_.empty()) ended_ = true;
  return !ended_;
}

bool ConfigFile::AtEnd() {
  if (!Fill()) return true;
  if (buffer_[next_] == kEndOfFile) {
    ended_ = true;
    buffer_.clear();
    next_ = 0;
    return true;
  }
  return false;
}

bool ConfigFile::ReadPhysicalLine(std::string& line) {
  line.clear();
  if (AtEnd()) return false;
  ++ConfigLineNumber;
  ReadLineText(line);
  return true;
}

void ConfigFile::ReadLineText(std::string& line) {
  while (Fill()) {
    const std::size_t stop = LineStop(buffer_, next_);
    if (stop == std::string::npos) {
      line.append(buffer_, next_, std::string::npos);
      next_ = buffer_.size();
      continue;
    }
    line.append(buffer_, next_, stop - next_);
    next_ = stop;
    const char end = buffer_[stop];
    if (end == kEndOfFile) break;  // left in place: AtEnd sees it
    ++next_;
    // The LF of a CR LF pair may lie in the next chunk.
    if (end == '\r' && Fill() && buffer_[next_] == '\n') ++next_;
    break;
  }
}

std::uint64_t ConfigFile::Offset() const { return file_.Position() - (buffer_.size() - next_); }

bool ConfigFile::ReadPhysicalLineAt(std::uint64_t offset, std::string& line) {
  // The buffer holds the bytes just before the file's position.
  const std::uint64_t buffer_end = file_.Position();
  const std::uint64_t buffer_start = buffer_end - buffer_.size();
  if (offset >= buffer_start && offset < buffer_end) {
    next_ = static_cast<std::size_t>(offset - buffer_start);
  } else {
    // A line read again is short as a rule, and the next one asked for may lie anywhere:
    // a small read brings it, and the reads of the usual size complete a long one.
    file_.Seek(offset);
    buffer_.resize(std::min(chunk_bytes_, kRereadBytes));
    buffer_.resize(file_.Read(buffer_.data(), buffer_.size()));
    next_ = 0;
  }
  ended_ = false;
  line.clear();
  if (AtEnd()) return false;
  ReadLineText(line);
  return true;
}

void ConfigFile::Rewind() {
  file_.Seek(0);
  buffer_.clear();
  next_ = 0;
  ended_ = false;
  ConfigLineNumber = 0;
}

std::string ReadConfigLine(ConfigFile& file) {
  std::string line;
  while (line.empty() && !file.AtEnd()) {
    file.ReadPhysicalLine(line);
    std::replace(line.begin(), line.end(), '\t', ' ');
    if (IsDisabledMailbox(line)) return line;
    if (IsComment(line)) line.clear();
    line.erase(0, std::min(line.find_first_not_of(' '), line.size()));
    line.erase(line.find_last_not_of(' ') + 1);
  }
  return line;
}

std::string StripDrive(std::string_view path) {
  const std::size_t colon = path.find(':');
  if (!base::Options.NetworkMode || colon == std::string_view::npos) return std::string(path);
  return std::string(path.substr(colon + 1));
}

}  // namespace boxmend::config
