#include "messages/purge.h"

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "config/config_lines.h"
#include "driver/console.h"
#include "driver/run_end.h"
#include "driver/run_options.h"
#include "filesys/dos_failure.h"
#include "filesys/dos_file.h"
#include "filesys/drives.h"
#include "filesys/file_info.h"
#include "filesys/mailbox_state.h"
#include "filesys/removal.h"
#include "messages/line_reader.h"
#include "messages/message_dates.h"

namespace boxmend::messages {

namespace {

// Lines of a message held back until its first Received: header, its first blank line or
// this limit (the line being added included).
constexpr std::size_t kHeaderBufferLimit = 16384;
// A first Received: header is joined with its continuation lines up to this size; a larger
// one cannot be judged without holding an unbounded header, so its message is kept.
constexpr std::size_t kReceivedHeaderLimit = 65536;
constexpr std::size_t kLongestLine = 998;
constexpr int kDosOutOfMemory = 8;

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool IsSeparator(std::string_view line) { return StartsWith(line, "From "); }

bool IsContinuation(std::string_view line) {
  return !line.empty() && (line[0] == '\t' || line[0] == ' ');
}

bool IsLineEndOnly(std::string_view line) {
  return !line.empty() && line.find_first_not_of("\r\n") == std::string_view::npos;
}

// A CR that does not end a line: in a mailbox with CR line ends the reader hands out the
// whole rest of the file as one line, and a marker or date found in it cannot be trusted to
// speak for all the mail that follows. Such a message is kept unjudged.
bool HoldsBareCr(std::string_view text) {
  const std::size_t end = text.find_last_not_of("\r\n") + 1;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\r' && text[i + 1] != '\n') return true;
  }
  return false;
}

// The separator line without its trailing blanks and line-end characters.
std::string_view SeparatorText(std::string_view line) {
  const std::size_t last = line.find_last_not_of(" \r\n");
  return last == std::string_view::npos ? std::string_view() : line.substr(0, last + 1);
}

// One purge: the busy file read through the line reader, the kept messages written to the
// temporary file.
class Purge {
 public:
  Purge(std::string_view folder_path, std::int16_t age, std::int16_t retrieved_age,
        std::uint64_t size)
      : busy_path_(filesys::Companion(folder_path, "BSY")),
        temp_path_(filesys::Companion(folder_path, "BAK")),
        mailbox_label_(temp_path_.substr(0, temp_path_.size() < 4 ? 0 : temp_path_.size() - 4)),
        age_(age),
        retrieved_age_(retrieved_age),
        size_(size) {}

  // Opens the busy file, creates the temporary file and copies the messages that stay.
  // Answers false when reading ended before the end of the busy file. Throws DosFailure.
  bool Copy();
  // Closes both files, the copy flushed to the disk first when asked. Throws DosFailure.
  void CloseFiles(bool sync_copy);
  // After a failure: the files closed without further failures and the copy erased.
  void DiscardCopy();

  bool changed() const { return changed_; }
  long removed() const { return removed_; }
  const std::string& busy_path() const { return busy_path_; }
  const std::string& temp_path() const { return temp_path_; }

 private:
  void NextLine(std::string& line);
  void HandleSeparator(std::string_view line);
  void HandleFirstReceived(std::string& line);
  void Drop(std::string_view reason);
  void Write(std::string_view bytes);
  void WriteHeld();

  std::string busy_path_;
  std::string temp_path_;
  std::string mailbox_label_;
  std::int16_t age_;
  std::int16_t retrieved_age_;
  std::uint64_t size_;

  std::optional<filesys::DosFile> busy_;
  std::optional<filesys::DosFile> temp_;
  std::uint64_t pass_count_ = 0;
  long line_number_ = 0;
  long message_count_ = 0;
  long removed_ = 0;
  bool keep_ = false;
  bool changed_ = false;
  bool collecting_ = false;
  std::string held_;
  // A line read ahead after a Received: header that belongs to the main loop.
  std::optional<std::string> handed_back_;
};

void Purge::NextLine(std::string& line) {
  if (handed_back_) {
    line.swap(*handed_back_);
    handed_back_.reset();
    return;
  }
  bgetline(*busy_, line);
}

// The file buffers what it is given before it writes; a line of many megabytes goes in
// pieces, so that it is not held a second time in that buffer.
void Purge::Write(std::string_view bytes) {
  constexpr std::size_t kPiece = 65536;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) temp_->Write(bytes.substr(at, kPiece));
}

void Purge::WriteHeld() {
  if (held_.empty()) return;
  Write(held_);
  held_.clear();
}

void Purge::Drop(std::string_view reason) {
  driver::DebugLine(reason);
  changed_ = true;
  keep_ = false;
  ++removed_;
  held_.clear();
}

void Purge::HandleSeparator(std::string_view line) {
  // Lines still held back belong to the message before, which was kept.
  WriteHeld();
  ++message_count_;
  keep_ = true;
  collecting_ = true;
  const std::string_view separator = SeparatorText(line);
  driver::DebugLine("Found message header number" + driver::NumberText(message_count_));
  const std::size_t blank = separator.find(' ', 5);
  // Only built in debug mode: the separator can be as long as the mailbox.
  if (blank == std::string_view::npos && driver::Options.Debug) {
    driver::DebugLine("Unable to parse machine name. Malformed message header?");
    driver::DebugLine(">>" + driver::Quoted(separator));
  }
  if (HoldsBareCr(line)) return;
  if (HasMarker(separator, "|d|")) {
    Drop("This is a deleted message");
  } else if (HasMarker(separator, "|r|")) {
    const std::string date =
        blank == std::string_view::npos ? std::string() : config::TrimBlanks(separator.substr(blank));
    if (MessageExpired(date, retrieved_age_, temp_path_) != 0) {
      Drop("This is an expired retrieved message");
    }
  }
}

void Purge::HandleFirstReceived(std::string& line) {
  collecting_ = false;
  bool too_large = line.size() > kReceivedHeaderLimit;
  std::optional<std::string> ahead;
  // Nothing is read ahead at the end of the file: the reader would answer a lone LF there.
  while (!too_large && !beof(*busy_)) {
    std::string next = bgetline(*busy_);
    if (!IsContinuation(next)) {
      ahead = std::move(next);
      break;
    }
    if (line.size() + next.size() > kReceivedHeaderLimit) {
      too_large = true;
      ahead = std::move(next);
      break;
    }
    line += next;
  }
  if (too_large) {
    driver::DebugLine("Header too large to buffer. Skipping to next header.");
  } else if (!HoldsBareCr(line)) {
    const std::size_t semicolon = line.find(';');
    const std::string_view date = semicolon == std::string::npos
                                      ? std::string_view()
                                      : std::string_view(line).substr(semicolon + 1);
    if (MessageExpired(date, age_, temp_path_) != 0) Drop("This is an expired message");
  }
  if (!ahead) return;
  // A separator starts the next message, and a continuation the header could not take is an
  // ordinary line of the kept message: both go back to the main loop. Any other line is
  // written with the header, or dropped with its message.
  if (too_large || IsSeparator(*ahead)) {
    handed_back_ = std::move(ahead);
  } else if (keep_) {
    line += *ahead;
  }
}

bool Purge::Copy() {
  busy_ = filesys::DosFile::Open(busy_path_, filesys::DosFile::Access::kReadWrite);
  ResetReader();
  driver::DebugLine("Looking for message header number 1");
  temp_ = filesys::DosFile::Create(temp_path_);
  std::string line;
  while (handed_back_ || !beof(*busy_)) {
    if (++pass_count_ > size_) {
      driver::DebugLine("Purgepop forced end of file condition. Tried to read past end of file?");
      return false;
    }
    NextLine(line);
    ++line_number_;
    if (line.size() > kLongestLine) {
      driver::VerboseLine("Error: RFC2822 violation-line" + driver::NumberText(line_number_) +
                          " is longer than 998 bytes in " + mailbox_label_);
    }
    if (IsSeparator(line)) HandleSeparator(line);
    if (!keep_) continue;
    if (collecting_ && StartsWith(line, "Received: ")) HandleFirstReceived(line);
    if (!keep_) continue;
    if (IsLineEndOnly(line) && collecting_) {
      driver::DebugLine("Found end of header, looking for end of body");
      collecting_ = false;
    }
    if (collecting_ && held_.size() + line.size() > kHeaderBufferLimit) {
      driver::DebugLine("Header too large to buffer. Skipping to next header.");
      collecting_ = false;
    }
    if (collecting_) {
      held_ += line;
    } else {
      WriteHeld();
      Write(line);
    }
  }
  // A kept message that was still collecting at the end of the file.
  WriteHeld();
  return true;
}

void Purge::CloseFiles(bool sync_copy) {
  busy_->Close();
  if (sync_copy) temp_->Sync();
  temp_->Close();
}

void Purge::DiscardCopy() {
  busy_.reset();
  const bool created = temp_.has_value();
  temp_.reset();
  if (created) filesys::EraseFile(temp_path_);
}

// The busy file goes back to being the folder file, unchanged.
void Restore(const std::string& busy_path) {
  if (!filesys::Box(filesys::kBoxActivate, busy_path)) {
    driver::PrintLine("  + Error: Unable to rename mailbox file.");
  }
}

}  // namespace

bool HasMarker(std::string_view text, std::string_view marker) {
  const std::size_t open = text.find('[');
  if (open == std::string_view::npos) return false;
  // Searched in place: a separator line can be as long as the whole mailbox.
  const auto at = std::search(text.begin(), text.end(), marker.begin(), marker.end(),
                              [](char a, char b) { return LowerAscii(a) == LowerAscii(b); });
  if (at == text.end()) return false;
  const auto marker_at = static_cast<std::size_t>(at - text.begin());
  const std::size_t close = text.find(']');
  return open < marker_at && close != std::string_view::npos && close > marker_at;
}

bool Purgepop(std::string_view folder_path, std::int16_t age, std::int16_t retrieved_age) {
  if (!filesys::FileInfo(folder_path)) return false;
  const std::uint64_t size = filesys::InfoSize();
  const std::string current = filesys::CurrentDirectory();
  const char letter = current.empty() ? '\0' : current[0];
  const int drive = letter >= 'A' && letter <= 'Z' ? letter - 'A' + 1 : 0;
  if (drive < 3) {
    driver::PrintLine(" - Error: Unable to purge POP3 mailbox on floppy drives.");
    return false;
  }
  driver::DebugLine("Checking disk space for" + driver::NumberText(static_cast<std::int64_t>(size)) +
                    " bytes available.");
  const std::string path(folder_path);
  if (filesys::DiskFree(drive) < size) {
    driver::PrintLine("  * Not enough free disk space to purge mailbox " + path);
    return false;
  }
  if (!filesys::Box(filesys::kBoxLock, folder_path)) {
    driver::PrintLine("  + Error: unable to lock mailbox " + path);
    return false;
  }
  if (age > 0) {
    driver::VerboseLine("  + Purge " + path + " of mail older than" + driver::NumberText(age) +
                        " days");
  }
  if (retrieved_age > 0) {
    driver::VerboseLine("  + Purge " + path + " of retrieved mail older than" +
                        driver::NumberText(retrieved_age) + " days");
  }
  driver::VerboseLine("  + Remove messages marked as deleted from " + path);

  Purge purge(folder_path, age, retrieved_age, size);
  bool complete = false;
  int failure_code = filesys::kDosOk;
  try {
    complete = purge.Copy();
    // Reading that stopped short left a partial copy, which must not replace the mailbox.
    purge.CloseFiles(complete && purge.changed());
  } catch (const filesys::DosFailure& failure) {
    failure_code = failure.dos_error;
  } catch (const std::bad_alloc&) {
    failure_code = kDosOutOfMemory;
  }
  if (failure_code != filesys::kDosOk) {
    // The copy is unfinished: the mailbox goes back whole, as it was.
    purge.DiscardCopy();
    Restore(purge.busy_path());
    driver::InternalError(failure_code, driver::kPlacePurge);
    return false;
  }

  if (!complete || !purge.changed()) {
    if (!purge.changed()) driver::DebugLine("No messages in " + path + " were old or deleted.");
    filesys::EraseFile(purge.temp_path());
    Restore(purge.busy_path());
    return false;
  }
  driver::VerboseLine("  Found" + driver::NumberText(purge.removed()) +
                      " old or deleted messages in " + purge.busy_path());
  filesys::EraseFile(filesys::Companion(folder_path, "IDX"));
  // The copy is complete and on the disk, so the busy file can go. Should the run stop before
  // the copy is renamed, the next run's state sweep finds NAME.BAK alone and restores it as
  // the mailbox: the mail is neither lost nor doubled.
  if (!filesys::EraseFile(purge.busy_path())) {
    // The mailbox stays busy and whole; the next run's state sweep erases the copy beside it
    // and unlocks it.
    return false;
  }
  if (!filesys::Box(filesys::kBoxActivate, purge.temp_path())) {
    driver::PrintLine("  + Error: Unable to rename temporary mailbox file.");
    driver::PrintLine("    Please manually rename " + driver::Quoted(purge.temp_path()) + " as " +
                      driver::Quoted(purge.busy_path()));
  }
  return true;
}

}  // namespace boxmend::messages
