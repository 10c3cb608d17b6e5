#include "messages/purge.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/console.h"
#include "base/progress.h"
#include "base/run_end.h"
#include "base/run_options.h"
#include "base/text_helpers.h"
#include "filesys/change_journal.h"
#include "filesys/dos_file.h"
#include "filesys/kept_mail.h"
#include "filesys/preview.h"
#include "filesys/removal.h"
#include "mailbox/mailbox_state.h"
#include "messages/byte_search.h"
#include "messages/dropped_messages.h"
#include "messages/kept_messages.h"
#include "messages/line_reader.h"
#include "messages/mailbox_rewrite.h"
#include "messages/message_dates.h"
#include "messages/repaired_copy.h"

namespace boxmend::messages {

namespace {

// Lines of a message held back until its first Received: header, its first blank line or
// this limit (the line being added included).
constexpr std::size_t kHeaderBufferLimit = 16384;
// A first Received: header is joined with its continuation lines up to this size; a larger
// one cannot be judged without holding an unbounded header, so its message is kept.
constexpr std::size_t kReceivedHeaderLimit = 65536;
constexpr std::size_t kLongestLine = 998;

bool IsSeparator(std::string_view line) { return line.starts_with("From "); }

bool IsContinuation(std::string_view line) {
  return !line.empty() && (line[0] == '\t' || line[0] == ' ');
}

bool IsLineEndOnly(std::string_view line) {
  for (char c : line) {
    if (c != '\r' && c != '\n') return false;
  }
  return !line.empty();
}

// A CR that does not end a line: in a mailbox with CR line ends the reader hands out the
// whole rest of the file as one line, and a marker or date found in it cannot be trusted to
// speak for all the mail that follows. Such a message is kept unjudged.
bool HoldsBareCr(std::string_view text) {
  // Loops, not find_last_not_of, which would search its set once for every character.
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
  // Only the CRs are read: most lines hold none before their line end.
  for (std::size_t i = text.find('\r'); i < end; i = text.find('\r', i + 1)) {
    if (text[i + 1] != '\n') return true;
  }
  return false;
}

// Whole lines at the front of a view of whole lines: size bytes holding lines LFs.
struct Run {
  std::size_t size = 0;
  std::size_t lines = 0;
};

// True when the line at at of text, a view from BufferedLinesWithNuls, starts with "From ":
// a NUL behind "From" is the blank it becomes when the line goes out.
bool SeparatorStandsAt(std::string_view text, std::size_t at) {
  return text.substr(at, 4) == "From" && at + 4 < text.size() &&
         (text[at + 4] == ' ' || text[at + 4] == '\0');
}

// The lines of text, a view from BufferedLinesWithNuls, up to the first that starts with
// "From " (all of them when none does); their NULs made blanks on the way.
Run UpToSeparator(std::string_view text) {
  Run run;
  if (SeparatorStandsAt(text, 0)) return run;
  // Bodies are passed over a block at a time, their LFs counted and their NULs found on the
  // way; only where an LF is followed by "Fr" is the line after it read.
  std::size_t from = 0;
  for (;;) {
    const Candidate found = FindSeparatorOrNul(text, from);
    run.lines += found.lines;
    if (found.at == text.size()) {
      run.size = text.size();
      return run;
    }
    from = found.at + 1;
    if (text[found.at] == '\0') {
      BlankNul(found.at);
      continue;
    }
    ++run.lines;  // the LF that the candidate starts with
    if (SeparatorStandsAt(text, found.at + 1)) {
      run.size = found.at + 1;
      return run;
    }
  }
}

// The front of a run up to its first line longer than limit (the line end counted).
Run UpToLongLine(std::string_view text, Run run, std::size_t limit) {
  Run shorter;
  // A run ends with an LF, so every search finds one.
  while (shorter.size < run.size) {
    const void* lf = std::memchr(text.data() + shorter.size, '\n', run.size - shorter.size);
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) + 1;
    if (end - shorter.size > limit) break;
    shorter.size = end;
    ++shorter.lines;
  }
  return shorter;
}

// The separator line without its trailing blanks and line-end characters.
std::string_view SeparatorText(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\n')) {
    line.remove_suffix(1);
  }
  return line;
}

// One purge: the busy file read through the line reader, the kept messages written to the
// copy. Lines are read where the reader holds them and copied only when they must
// outlive the next line; the copy holds nothing until the first message is dropped (see
// RepairedCopy), so a mailbox that keeps all its mail is only read.
//
// How a message goes through it. A separator line starts a message: the lines still held
// for the message before are written (it was kept), the message is kept for now (keep_) and
// its header is collected (collecting_), and a deleted marker, or a retrieved marker with a
// date past retrieved_age_, drops it at once. While collecting, the header lines are held
// back (held_, starting at held_from_ in the busy file) instead of written, because the
// message may still be dropped by its first Received: header. Collecting ends at that
// header (joined with its continuation lines in received_ and judged against age_; it may
// drop the message), at the blank line that ends the header, or when held_ would pass
// kHeaderBufferLimit; from then on the held lines and every further line of a kept message
// go to the copy as they come, and a dropped message's lines go nowhere. Dropping (Drop)
// clears keep_ and held_, sets changed_ and counts removed_.
//
// Judging a Received: header reads ahead: the line after it that is not one of its
// continuations belongs to the main loop again, so it is kept in handed_back_line_ (with
// handed_back_from_) and handed out by NextLine before the reader is asked again; line_
// holds it while it is the line in hand. Body lines and the lines of a dropped message,
// which need no reading of their own, are passed over in runs (TakeRun) straight from the
// reader's buffer.
//
// Counting: offset_ is where the reader's next line starts and line_from_ where the line in
// hand started, so every piece written tells the copy where it stood in the mailbox.
// line_number_ and message_count_ number the lines and separators for the report lines;
// pass_count_ counts passes of the main loop (a run counts its lines) and stops the copy,
// as incomplete, once it passes the mailbox's size in bytes, which no reading of a file of
// that size can do.
class Purge {
 public:
  Purge(const RewriteNames& names, std::int16_t age, std::int16_t retrieved_age,
        filesys::DosFile& busy, RepairedCopy& copy, KeptMessages* kept)
      : folder_path_(names.folder),
        temp_path_(names.copy),
        mailbox_label_(temp_path_.substr(0, temp_path_.size() < 4 ? 0 : temp_path_.size() - 4)),
        age_(age),
        retrieved_age_(retrieved_age),
        size_(names.size),
        busy_(busy),
        copy_(copy),
        kept_(kept),
        dropped_(names.busy) {
    if (kept_ != nullptr) kept_->ReadFrom(busy_);
  }

  // Copies the messages that stay. Answers false when reading ended before the end of the
  // busy file. Throws DosFailure.
  bool Copy();

  bool changed() const { return changed_; }
  long removed() const { return removed_; }

 private:
  // Passes over the lines ahead that need no reading of their own, as the main loop would have
  // (counted, and copied when the message is kept): the rest of a kept message's body up to
  // the next separator, or of a dropped message. False when the next line must go the main
  // loop's way.
  bool TakeRun();
  // The next line, valid until the next one is read; line_from_ is where it starts.
  std::string_view NextLine();
  // A line read from the busy file, valid until the next one; from is where it starts.
  std::string_view ReadLine(std::uint64_t& from);
  void HandleSeparator(std::string_view line);
  void HandleFirstReceived(std::string_view& line);
  // text: what was read of the message, its separator first; from: where it starts.
  void Drop(std::string_view reason, std::string_view journal_reason, std::string_view text,
            std::uint64_t from);
  void WriteHeld();

  const std::string& folder_path_;
  const std::string& temp_path_;  // names the mailbox in the date parser's lines
  std::string mailbox_label_;     // the mailbox without its extension, for the long-line line
  std::int16_t age_;
  std::int16_t retrieved_age_;
  std::uint64_t size_;

  filesys::DosFile& busy_;
  RepairedCopy& copy_;
  KeptMessages* kept_;           // what is dropped goes there too, when set
  std::uint64_t offset_ = 0;     // where the next line from the reader starts in the busy file
  std::uint64_t line_from_ = 0;  // where the line in hand starts
  std::uint64_t pass_count_ = 0;
  long line_number_ = 0;
  long message_count_ = 0;
  long removed_ = 0;
  bool keep_ = false;        // the message in hand is (still) kept
  bool changed_ = false;     // a message was dropped: the copy differs from the mailbox
  bool collecting_ = false;  // the header is being held back, its first Received: not seen
  // The last run ended where a separator starts: the next line goes the main loop's way, and
  // asking the reader for a run there would find none.
  bool separator_next_ = false;
  std::string held_;
  std::uint64_t held_from_ = 0;
  // The first Received: header with its continuation lines.
  std::string received_;
  // A line read ahead after a Received: header that belongs to the main loop.
  bool handed_back_ = false;
  std::string handed_back_line_;
  std::uint64_t handed_back_from_ = 0;
  std::string line_;  // the handed-back line while it is the line in hand
  ExpiryTest expired_;
  DroppedMessages dropped_;  // the journal's records of what is dropped
};

std::string_view Purge::ReadLine(std::uint64_t& from) {
  from = offset_;
  const std::string_view line = bgetline_view(busy_);
  offset_ += line.size();
  return line;
}

std::string_view Purge::NextLine() {
  separator_next_ = false;
  if (handed_back_) {
    // Swapped, not copied: both keep their memory for the next time.
    line_.swap(handed_back_line_);
    handed_back_ = false;
    line_from_ = handed_back_from_;
    return line_;
  }
  return ReadLine(line_from_);
}

void Purge::WriteHeld() {
  if (held_.empty()) return;
  copy_.WriteOriginal(held_, held_from_);
  held_.clear();
}

void Purge::Drop(std::string_view reason, std::string_view journal_reason, std::string_view text,
                 std::uint64_t from) {
  base::DebugLine(reason);
  dropped_.Drop(text, from, journal_reason);
  if (kept_ != nullptr) kept_->Take(from);
  changed_ = true;
  keep_ = false;
  ++removed_;
  held_.clear();
}

void Purge::HandleSeparator(std::string_view line) {
  // Lines still held back belong to the message before, which was kept.
  WriteHeld();
  dropped_.Finish();
  if (kept_ != nullptr) kept_->Boundary(line_from_);
  ++message_count_;
  keep_ = true;
  collecting_ = true;
  const std::string_view separator = SeparatorText(line);
  // Built only when shown: a mailbox can hold millions of messages.
  if (base::Options.Debug) {
    base::DebugLine("Found message header number" + base::NumberText(message_count_));
  }
  const std::size_t blank = separator.find(' ', 5);
  // Only built in debug mode: the separator can be as long as the mailbox.
  if (blank == std::string_view::npos && base::Options.Debug) {
    base::DebugLine("Unable to parse machine name. Malformed message header?");
    base::DebugLine(">>" + base::Quoted(separator));
  }
  // Markers stand in brackets: most separators have none to look for, nor a line to read
  // for a bare CR.
  if (separator.find('[') == std::string_view::npos || HoldsBareCr(line)) return;
  if (HasMarker(separator, "|d|")) {
    Drop("This is a deleted message", "deleted", line, line_from_);
  } else if (HasMarker(separator, "|r|")) {
    const std::string_view date = blank == std::string_view::npos
                                      ? std::string_view()
                                      : base::TrimmedBlanks(separator.substr(blank));
    if (expired_(date, retrieved_age_, temp_path_) != 0) {
      Drop("This is an expired retrieved message", "expired_retrieved", line, line_from_);
    }
  }
}

void Purge::HandleFirstReceived(std::string_view& line) {
  collecting_ = false;
  bool too_large = line.size() > kReceivedHeaderLimit;
  // A view of the reader's memory, which stays as it is while this header is judged.
  std::optional<std::string_view> ahead;
  std::uint64_t ahead_from = 0;
  // Nothing is read ahead at the end of the file: the reader would answer a lone LF there.
  if (!too_large && !beof(busy_)) {
    // The lines read ahead take the reader's memory, where the header stands.
    received_.assign(line);
    line = received_;
  }
  while (!too_large && !beof(busy_)) {
    std::uint64_t next_from = 0;
    const std::string_view next = ReadLine(next_from);
    if (!IsContinuation(next) || received_.size() + next.size() > kReceivedHeaderLimit) {
      too_large = IsContinuation(next);
      ahead = next;
      ahead_from = next_from;
      break;
    }
    received_ += next;
    line = received_;
  }
  if (too_large) {
    base::DebugLine("Header too large to buffer. Skipping to next header.");
  } else if (!HoldsBareCr(line)) {
    const std::size_t semicolon = line.find(';');
    const std::string_view date = semicolon == std::string::npos
                                      ? std::string_view()
                                      : std::string_view(line).substr(semicolon + 1);
    if (expired_(date, age_, temp_path_) != 0) {
      Drop("This is an expired message", "expired", held_, held_from_);
    }
  }
  if (!ahead) return;
  // A separator starts the next message, and a continuation the header could not take is an
  // ordinary line of the kept message: both go back to the main loop. Any other line is
  // written with the header, or dropped with its message.
  if (too_large || IsSeparator(*ahead)) {
    handed_back_line_.assign(*ahead);
    handed_back_ = true;
    handed_back_from_ = ahead_from;
  } else if (keep_) {
    received_ += *ahead;
    line = received_;
  } else {
    dropped_.Take(*ahead);
  }
}

bool Purge::TakeRun() {
  // Without debug lines, which tell of each move of the reader's window, a run may reach
  // past the window, a read's worth of lines at once.
  const std::string_view lines =
      BufferedLinesWithNuls(busy_, base::Options.Debug ? Reach::kWindow : Reach::kBuffer);
  Run run = UpToSeparator(lines);
  // A long line is reported with its number by the main loop.
  if (base::Options.Verbose) run = UpToLongLine(lines, run, kLongestLine);
  // The pass that trips the guard is the main loop's.
  if (run.size == 0 || pass_count_ + run.lines > size_) return false;
  pass_count_ += run.lines;
  line_number_ += static_cast<long>(run.lines);
  if (keep_) {
    WriteHeld();
    copy_.WriteOriginal(lines.substr(0, run.size), offset_);
  } else {
    dropped_.Take(lines.substr(0, run.size));
  }
  offset_ += run.size;
  separator_next_ = SeparatorStandsAt(lines, run.size);
  TakeLines(busy_, run.size);
  return true;
}

bool Purge::Copy() {
  base::Progress progress(folder_path_, size_);
  // Lines before the first separator do not go to the copy either: they are kept with the
  // first message that is dropped (the first separator ends them; at 0 there are none).
  if (kept_ != nullptr) kept_->Stray(0);
  while (handed_back_ || !beof(busy_)) {
    progress.Advance(offset_);
    // Headers are read line by line; bodies and dropped mail pass in runs.
    if (!handed_back_ && !separator_next_ && (!keep_ || !collecting_) && pass_count_ < size_ &&
        TakeRun()) {
      continue;
    }
    if (++pass_count_ > size_) {
      base::DebugLine("Purgepop forced end of file condition. Tried to read past end of file?");
      return false;
    }
    std::string_view line = NextLine();
    ++line_number_;
    if (line.size() > kLongestLine) {
      base::VerboseLine("Error: RFC2822 violation-line" + base::NumberText(line_number_) +
                          " is longer than 998 bytes in " + mailbox_label_);
    }
    if (IsSeparator(line)) {
      HandleSeparator(line);
    } else if (!keep_) {
      dropped_.Take(line);
    }
    if (!keep_) continue;
    if (collecting_ && line.starts_with("Received: ")) HandleFirstReceived(line);
    if (!keep_) continue;
    if (collecting_ && IsLineEndOnly(line)) {
      base::DebugLine("Found end of header, looking for end of body");
      collecting_ = false;
    }
    if (collecting_ && held_.size() + line.size() > kHeaderBufferLimit) {
      base::DebugLine("Header too large to buffer. Skipping to next header.");
      collecting_ = false;
    }
    if (collecting_) {
      if (held_.empty()) held_from_ = line_from_;
      held_ += line;
    } else {
      WriteHeld();
      copy_.WriteOriginal(line, line_from_);
    }
  }
  // A kept message that was still collecting at the end of the file.
  WriteHeld();
  // The reader's LF after a last line without one is not the mailbox's.
  if (kept_ != nullptr) kept_->End(std::min(offset_, busy_.Length()));
  return true;
}

}  // namespace

bool HasMarker(std::string_view text, std::string_view marker) {
  const std::size_t open = text.find('[');
  if (open == std::string_view::npos) return false;
  // Searched in place: a separator line can be as long as the whole mailbox.
  const auto at =
      std::search(text.begin(), text.end(), marker.begin(), marker.end(), [](char a, char b) {
        return base::LowerAsciiChar(a) == base::LowerAsciiChar(b);
      });
  if (at == text.end()) return false;
  const auto marker_at = static_cast<std::size_t>(at - text.begin());
  const std::size_t close = text.find(']');
  return open < marker_at && close != std::string_view::npos && close > marker_at;
}

namespace {

// The purge of the mailbox folder_path: its texts and steps, given to rewrite, which runs
// the rewrite with them.
bool PurgeThrough(std::string_view folder_path, std::int16_t age, std::int16_t retrieved_age,
                  const std::function<bool(const RewriteTexts&, const RewriteSteps&)>& rewrite) {
  static constexpr RewriteTexts kTexts{
      base::kPlacePurge,
      " - Error: Unable to purge POP3 mailbox on floppy drives.",
      "  * Not enough free disk space to purge mailbox ",
      "purged",
      // A lock marker stays: the busy file only goes back to being the folder file.
      false,
      GiveBackLines::kRenameError,
      GiveBackLines::kRenameError,
      "purged",
  };
  // The count is read by the commit, which may be made after this returns.
  const auto removed = std::make_shared<long>(0);
  RewriteSteps steps;
  steps.announce = [&](const RewriteNames& names) {
    if (age > 0) {
      base::VerboseLine("  + Purge " + names.folder + " of mail older than" +
                          base::NumberText(age) + " days");
    }
    if (retrieved_age > 0) {
      base::VerboseLine("  + Purge " + names.folder + " of retrieved mail older than" +
                          base::NumberText(retrieved_age) + " days");
    }
    base::VerboseLine("  + Remove messages marked as deleted from " + names.folder);
  };
  // Kept only where the run keeps mail: without it nothing of this is done. A preview
  // counts what a run would keep and writes none of it.
  if (filesys::KeepActive()) {
    steps.kept = std::make_shared<KeptMessages>(std::string(folder_path), "the mail purged from",
                                                !filesys::PreviewActive());
  }
  steps.copy = [&](const RewriteNames& names, filesys::DosFile& busy, RepairedCopy& copy) {
    Purge purge(names, age, retrieved_age, busy, copy, steps.kept.get());
    // Reading that stopped short left a partial copy, which must not replace the mailbox.
    const bool complete = purge.Copy();
    if (!purge.changed()) {
      base::DebugLine("No messages in " + names.folder + " were old or deleted.");
      return CopyEnd::kUnchanged;
    }
    *removed = purge.removed();
    return complete ? CopyEnd::kChanged : CopyEnd::kUnchanged;
  };
  steps.journal = [removed](filesys::JournalRecord& record) {
    record.Number("dropped", *removed);
  };
  steps.on_complete = [removed](const RewriteNames& names) {
    base::VerboseLine("  Found" + base::NumberText(*removed) + " old or deleted messages in " +
                        names.busy);
    filesys::EraseFile(mailbox::Companion(names.folder, "IDX"));
  };
  return rewrite(kTexts, steps);
}

}  // namespace

bool Purgepop(std::string_view folder_path, std::int16_t age, std::int16_t retrieved_age) {
  return PurgeThrough(folder_path, age, retrieved_age,
                      [&](const RewriteTexts& texts, const RewriteSteps& steps) {
                        return RewriteMailbox(folder_path, texts, steps);
                      });
}

bool Purgepop(mailbox::LockedMailbox locked, std::int16_t age, std::int16_t retrieved_age) {
  const std::string folder_path = locked.folder();
  return PurgeThrough(folder_path, age, retrieved_age,
                      [&](const RewriteTexts& texts, const RewriteSteps& steps) {
                        return RewriteMailbox(std::move(locked), texts, steps);
                      });
}

}  // namespace boxmend::messages
