#include "messages/corruption_scan.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "base/console.h"
#include "base/keyboard.h"
#include "base/progress.h"
#include "base/run_end.h"
#include "base/run_options.h"
#include "filesys/change_journal.h"
#include "filesys/dos_file.h"
#include "mailbox/mailbox_state.h"
#include "messages/header_rules.h"
#include "messages/line_ends.h"
#include "messages/line_reader.h"
#include "messages/mailbox_rewrite.h"
#include "messages/repaired_copy.h"

namespace boxmend::messages {
namespace {

using base::DebugLine;
using base::PrintLine;

// A folded To: or From: field keeps growing with its continuation lines; past this size it
// is written out where it stands, so that a header of millions of continuation lines cannot
// take the memory.
constexpr std::size_t kHeldFieldLimit = 1 << 20;
// A written field keeps memory up to this size for the next message's, so that ordinary
// fields are not allocated anew for every message.
constexpr std::size_t kKeptFieldCapacity = 4096;

enum class Held { kNone, kHeld, kWritten };

// A field is held where it stands in the run of lines being taken, as long as no rule
// changed it, no continuation line joined it and the run lasts; otherwise in text.
struct HeldField {
  Held state = Held::kNone;
  std::string text;        // the field's lines with their line ends, while held here
  std::string_view lines;  // the same in the run, while in_run
  bool in_run = false;
  std::uint64_t from = 0;  // where they stand in the mailbox

  std::string_view Content() const { return in_run ? lines : std::string_view(text); }
  // The field is to change or grow: it goes into text.
  std::string& Text() {
    if (in_run) text.assign(lines);
    in_run = false;
    return text;
  }
};

// What the first character of a header line tells of it.
enum class HeaderStart : unsigned char { kPlain, kFolded, kRuled };

constexpr std::array<HeaderStart, 256> HeaderStarts() {
  std::array<HeaderStart, 256> starts{};
  for (unsigned char c : {'F', 'f', 'D', 'd', 'T', 't', '\r', '\n'}) {
    starts[c] = HeaderStart::kRuled;
  }
  for (unsigned char c : {' ', '\t'}) starts[c] = HeaderStart::kFolded;
  return starts;
}

// Whether a header line that begins with c is none that a rule reads: no separator, no
// Date:, To: or From: field, no blank line, and no continuation of a field being folded.
// Most header lines are told by their first character, looked up in one step.
bool PlainHeaderStart(char c, bool folding) {
  static constexpr std::array<HeaderStart, 256> kStarts = HeaderStarts();
  const HeaderStart start = kStarts[static_cast<unsigned char>(c)];
  return start == HeaderStart::kPlain || (start == HeaderStart::kFolded && !folding);
}

// Which field the lines just taken belong to, so that their continuation lines follow them.
enum class Folding { kNone, kTo, kFrom, kDropped };

// The repair of one mailbox's lines into its copy. The To: and From: lines of a header are
// held back and written together, To: first, so that a header with From: first comes out in
// the order that mail clients expect.
class Repair {
 public:
  explicit Repair(RepairedCopy& copy) : copy_(copy) {}

  // line: valid until the next line is read; copied only where it is held or changed.
  void Take(std::string_view line);
  // lines: whole lines that follow, each ending in LF, as BufferedLinesWithNuls hands them
  // out: as Take for each of them, their NULs made blanks on the way. Body lines that no
  // rule touches are written together, as they stand.
  void TakeRun(std::string_view lines) {
    if (form_ == Vectors::kWidest) {
      TakeRunWidest(lines);
    } else if (form_ == Vectors::kWide) {
      TakeRunWide(lines);
    } else {
      TakeRunWith<PortableMasks>(lines);
    }
  }
  // The end of the file: what is still held belongs to the last message.
  void Finish() { WriteHeld(); }
  bool changed() const { return changed_; }
  // Where the next line starts in the mailbox.
  std::uint64_t offset() const { return offset_; }

 private:
  // TakeRun with the LF masks of Masks, built into each caller; the wider forms' callers
  // are built for their vectors.
  template <class Masks>
  [[gnu::always_inline]] inline void TakeRunWith(std::string_view lines);
#if defined(__x86_64__)
  [[gnu::target("avx2")]] void TakeRunWide(std::string_view lines) {
    TakeRunWith<WideMasks>(lines);
  }
  [[gnu::target("avx512f,avx512bw")]] void TakeRunWidest(std::string_view lines) {
    TakeRunWith<WidestMasks>(lines);
  }
#else
  void TakeRunWide(std::string_view lines) { TakeRunWith<PortableMasks>(lines); }
  void TakeRunWidest(std::string_view lines) { TakeRunWith<PortableMasks>(lines); }
#endif
  // A line that some rule may want.
  void TakeRuled(std::string_view line);
  void StartMessage(std::string_view separator);
  // The rare lines that a rule changes, out of the way of the others: a line that holds
  // text of its own costs every line that passes through.
  void WriteNeutered(std::string_view line, std::uint64_t from);
  void WriteFixedDate(std::string_view line, std::uint64_t from);
  void TakeContinuation(std::string_view continuation, std::uint64_t from);
  void TakeTo(std::string_view line, std::uint64_t from);
  void TakeFrom(std::string_view line, std::uint64_t from);
  // What is still held goes out, To: first.
  void WriteHeld() {
    if (to_.state == Held::kHeld) WriteOut(to_);
    if (from_.state == Held::kHeld) WriteOut(from_);
  }
  void WriteOut(HeldField& field);
  // Once both fields were found, any header line but theirs sends out what is still held;
  // nothing is once both went out, as on most header lines.
  void WriteHeldOfBoth() {
    if (to_.state != Held::kNone && from_.state != Held::kNone &&
        (to_.state == Held::kHeld || from_.state == Held::kHeld)) {
      WriteHeld();
    }
  }
  // Before the lines taken are gone: a field held where it stands goes into its text.
  void KeepHeld() {
    to_.Text();
    from_.Text();
  }
  // A rule changed the line that starts at from: the copy differs, and the journal says so.
  void Repaired(std::string_view rule, std::uint64_t from);
  // from: where the text stands in the mailbox; once anything changed, the copy differs.
  void Write(std::string_view text, std::uint64_t from) {
    if (changed_) {
      copy_.Write(text);
    } else {
      copy_.WriteOriginal(text, from);
    }
  }

  RepairedCopy& copy_;
  Vectors form_ = VectorsAvailable(Vectors::kWidest);  // of the runs' LF masks
  std::uint64_t offset_ = 0;  // where the next line starts in the mailbox
  bool in_header_ = false;
  bool changed_ = false;
  std::int64_t message_count_ = 0;
  HeldField to_;
  HeldField from_;
  Folding folding_ = Folding::kNone;
};

void Repair::Take(std::string_view line) {
  if (in_header_ && !line.empty() && PlainHeaderStart(line[0], folding_ != Folding::kNone)) {
    // As any other header line in TakeRuled, without asking each rule.
    folding_ = Folding::kNone;
    WriteHeldOfBoth();
    Write(line, offset_);
    offset_ += line.size();
    return;
  }
  TakeRuled(line);
  KeepHeld();
}

void Repair::TakeRuled(std::string_view line) {
  const std::uint64_t from = offset_;
  offset_ += line.size();
  if (line.starts_with("From ")) {
    // A header that no blank line ended still gets its held lines, before the next message.
    if (in_header_) WriteHeld();
    StartMessage(line);
    Write(line, from);
    return;
  }
  // Only CR and LF make up a blank line.
  const bool blank = line.empty() || ((line[0] == '\r' || line[0] == '\n') && IsBlankLine(line));
  if (!in_header_ && !blank) {
    if (NeedsNeutering(line)) {
      WriteNeutered(line, from);
      return;
    }
    Write(line, from);
    return;
  }
  if (in_header_ && folding_ != Folding::kNone && !blank && (line[0] == ' ' || line[0] == '\t')) {
    TakeContinuation(line, from);
    return;
  }
  folding_ = Folding::kNone;
  // Each field rule needs its field's first letter, in either case.
  const char first = line.empty() ? '\0' : static_cast<char>(line[0] & ~0x20);
  if (first == 'D' && BadDateOffset(line) != std::string_view::npos) {
    WriteFixedDate(line, from);
    return;
  }
  if (first == 'T' && StartsWithUpper(line, "TO:")) {
    TakeTo(line, from);
    return;
  }
  if (first == 'F' && StartsWithUpper(line, "FROM:")) {
    TakeFrom(line, from);
    return;
  }
  if (blank) {
    if (in_header_ && base::Options.Debug) {
      DebugLine("Found end of header, looking for end of body");
    }
    in_header_ = false;
    WriteHeld();
  } else {
    WriteHeldOfBoth();
  }
  Write(line, from);
}

void Repair::WriteNeutered(std::string_view line, std::uint64_t from) {
  std::string neutered(line);
  NeuterBodyLine(neutered);
  Repaired("neutered_link", from);
  Write(neutered, from);
}

// A header line of a Date: field, no other field's and not blank: as any such, it sends out
// what is held of both fields.
void Repair::WriteFixedDate(std::string_view line, std::uint64_t from) {
  std::string fixed(line);
  FixDateOffset(fixed);
  Repaired("date_offset", from);
  WriteHeldOfBoth();
  Write(fixed, from);
}

void Repair::Repaired(std::string_view rule, std::uint64_t from) {
  changed_ = true;
  filesys::JournalRecord(in_header_ ? "header_repaired" : "body_repaired", copy_.mailbox_path())
      .Text("rule", rule)
      .Number("offset", static_cast<std::int64_t>(from))
      .WriteWithNext();
}

template <class Masks>
inline void Repair::TakeRunWith(std::string_view lines) {
  PlainBodyScan body(lines, Vectors::kWidest, BlankNul);
  LineEnds<Masks> ends(lines, BlankNul);
  std::size_t at = 0;
  while (at < lines.size()) {
    if (!in_header_) {
      // Outside a header nothing is held and no field is folded: a blank line is written
      // as it stands as much as any other.
      const std::size_t plain = body.PlainFrom(at);
      if (plain > 0) {
        Write(lines.substr(at, plain), offset_);
        offset_ += plain;
        at += plain;
        if (at == lines.size()) break;
      }
    } else {
      std::size_t end = ends.From(at);
      if (!PlainHeaderStart(lines[at], folding_ != Folding::kNone)) {
        TakeRuled(lines.substr(at, end - at));
        at = end;
        continue;
      }
      // Header lines that no rule reads go together, as Take would write them one by
      // one: once the first has ended any folding, a continuation is as plain as they are.
      while (end < lines.size() && PlainHeaderStart(lines[end], false)) {
        end = ends.From(end);
      }
      folding_ = Folding::kNone;
      WriteHeldOfBoth();
      Write(lines.substr(at, end - at), offset_);
      offset_ += end - at;
      at = end;
      continue;
    }
    // A body line that a rule wants.
    const std::size_t end = ends.From(at);
    TakeRuled(lines.substr(at, end - at));
    at = end;
  }
  KeepHeld();
}

void Repair::StartMessage(std::string_view separator) {
  ++message_count_;
  // Built only when shown: a mailbox can hold millions of messages.
  if (base::Options.Debug) {
    DebugLine("Found message header number" + base::NumberText(message_count_));
    DebugLine("Header: " + std::string(WithoutLineEnd(separator)));
    DebugLine("Looking for end of header");
  }
  in_header_ = true;
  for (HeldField* field : {&to_, &from_}) {
    field->state = Held::kNone;
    field->text.clear();
    field->in_run = false;
  }
  folding_ = Folding::kNone;
}

void Repair::TakeContinuation(std::string_view continuation, std::uint64_t from) {
  if (folding_ == Folding::kDropped) return;  // part of a duplicate that was dropped
  std::string line(continuation);
  HeldField& field = folding_ == Folding::kTo ? to_ : from_;
  if (FillEmptyAddresses(line)) Repaired("empty_address", from);
  if (field.state == Held::kWritten) {
    Write(line, from);
    return;
  }
  field.Text() += line;
  if (to_.Content().size() + from_.Content().size() > kHeldFieldLimit) WriteHeld();
}

void Repair::TakeTo(std::string_view line, std::uint64_t from) {
  if (to_.state != Held::kNone) {
    PrintLine(" * Warning - Multiple To: lines found (" + std::string(WithoutLineEnd(line)) + ")");
    Repaired("duplicate_to", from);
    folding_ = Folding::kDropped;
    return;
  }
  to_.state = Held::kHeld;
  to_.from = from;
  if (HasEmptyAddress(line)) {
    to_.text.assign(line);
    FillEmptyAddresses(to_.text);
    Repaired("empty_address", from);
  } else {
    to_.lines = line;
    to_.in_run = true;
  }
  if (from_.state == Held::kHeld) {
    PrintLine(" * Warning - To: found after From: (swapped.)");
    Repaired("to_after_from", from);
  }
  folding_ = Folding::kTo;
}

void Repair::TakeFrom(std::string_view line, std::uint64_t from) {
  if (from_.state != Held::kNone) {
    PrintLine(" * Warning - Multiple From: lines found (" + std::string(WithoutLineEnd(line)) +
              ")");
    Repaired("duplicate_from", from);
    folding_ = Folding::kDropped;
    return;
  }
  from_.state = Held::kHeld;
  from_.from = from;
  if (!HasRepeatedRun(line) && !HasEmptyAddress(line)) {
    from_.lines = line;
    from_.in_run = true;
  } else {
    from_.text.assign(line);
    if (RemoveRepeatedRuns(from_.text)) Repaired("repeated_characters", from);
    if (FillEmptyAddresses(from_.text)) Repaired("empty_address", from);
  }
  folding_ = Folding::kFrom;
}

void Repair::WriteOut(HeldField& field) {
  Write(field.Content(), field.from);
  field.state = Held::kWritten;
  field.in_run = false;
  // The memory of an ordinary field serves the next message's; a big one goes.
  if (field.text.capacity() > kKeptFieldCapacity) {
    std::string().swap(field.text);
  } else {
    field.text.clear();
  }
}

// lines: whole lines, each ending in LF.
std::string_view WithoutLastLine(std::string_view lines) {
  if (lines.size() < 2) return {};
  const std::size_t lf = lines.rfind('\n', lines.size() - 2);
  return lf == std::string_view::npos ? std::string_view() : lines.substr(0, lf + 1);
}

// Reads the busy file through the line reader (reset) and writes the repaired copy; as many
// lines as the mailbox has bytes at most (line_limit), since no more can be read from it.
CopyEnd CopyRepaired(const std::string& folder, filesys::DosFile& mailbox,
                     RepairedCopy& repaired, std::uint64_t line_limit) {
  const std::uint64_t length = mailbox.Length();
  Repair repair(repaired);
  std::uint64_t line_count = 0;
  bool complete = true;
  base::Progress progress(folder, length);
  // Every line holds at least one byte of the mailbox, so the lines of a mailbox no longer
  // than the limit never pass it: only there are lines taken in runs, uncounted.
  const bool runs = length <= line_limit;
  // The keyboard is polled right after the first line, as an Escape typed ahead must
  // stop the scan before the warnings of any later line.
  bool first_line = true;
  while (!beof(mailbox)) {
    progress.Advance(repair.offset());
    // Their NULs are found by the scan's own searches of them, on the same pass.
    std::string_view lines =
        runs && !first_line ? BufferedLinesWithNuls(mailbox) : std::string_view();
    // The reader tells of the end of the file as it hands out the last line, before that
    // line is read: the last line is read on its own.
    if (repair.offset() + lines.size() >= length) lines = WithoutLastLine(lines);
    if (!lines.empty()) {
      repair.TakeRun(lines);
      TakeLines(mailbox, lines.size());
    } else {
      if (++line_count > line_limit) {
        DebugLine("Scanpop forced end of file condition. Read more lines than allowed.");
        complete = false;
        break;
      }
      repair.Take(bgetline_view(mailbox));
    }
    // Between runs of lines: a poll for a key costs a clock read, too much for every line.
    const base::KeyPoll poll = first_line ? base::KeyPoll::kFirst : base::KeyPoll::kWhenDue;
    first_line = false;
    if (base::EscapePressed(poll)) {
      PrintLine("*** User pressed Escape key -- aborting this mailbox.");
      ResetReader();
      return CopyEnd::kAbandoned;
    }
  }
  // A copy cut short by the line limit lacks the rest of the mailbox: it must never
  // replace it.
  if (!complete || !repair.changed()) {
    DebugLine("No changes were made in " + folder);
    return CopyEnd::kUnchanged;
  }
  repair.Finish();
  return CopyEnd::kChanged;
}

}  // namespace

bool Scanpop(std::string_view folder_path) {
  static constexpr RewriteTexts kTexts{
      base::kPlaceScan,
      "",  // a floppy drive is passed over in silence
      "  * Not enough free disk space for mailbox ",
      "repaired",
      // A lock marker goes with the unlock.
      true,
      GiveBackLines::kRenameErrorAndHint,
      GiveBackLines::kUnlockError,
      "repaired",
  };
  RewriteSteps steps;
  steps.announce = [](const RewriteNames& names) {
    base::VerboseLine("  + Scan " + names.folder + " for corrupt messages.");
  };
  steps.copy = [](const RewriteNames& names, filesys::DosFile& mailbox, RepairedCopy& copy) {
    return CopyRepaired(names.folder, mailbox, copy, names.size);
  };
  return RewriteMailbox(folder_path, kTexts, steps);
}

}  // namespace boxmend::messages
