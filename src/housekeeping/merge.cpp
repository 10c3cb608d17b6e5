#include "housekeeping/merge.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "base/console.h"
#include "base/stop_signals.h"
#include "filesys/change_journal.h"
#include "filesys/dos_failure.h"
#include "filesys/dos_file.h"
#include "filesys/dos_names.h"
#include "filesys/drives.h"
#include "filesys/file_info.h"
#include "filesys/file_stamp.h"
#include "filesys/file_traits.h"
#include "filesys/merge_record.h"
#include "filesys/removal.h"
#include "mailbox/mailbox_state.h"
#include "messages/line_reader.h"
#include "messages/message_dates.h"

namespace boxmend::housekeeping {
namespace {

using filesys::DosFile;
using filesys::LeaseState;
using filesys::LeaseTake;
using filesys::MergeRecord;
using Watcher = std::function<void(MergeStage)>;

constexpr char kEndOfFileMark = 0x1A;
constexpr std::uint64_t kMarkSearch = 256;
constexpr std::size_t kChunk = 64 * 1024;

// A stop signal came while the merge was appending: it gives up, so that the run ends soon.
struct StopAsked {};

void Watch(const Watcher& watch, MergeStage stage) {
  if (watch) watch(stage);
}

// The day number of an existing file's date; nullopt when the file is missing.
std::optional<std::int32_t> FileDay(std::string_view path) {
  if (!filesys::FileInfo(path)) return std::nullopt;
  return messages::DayNumber(messages::DateStamp(filesys::FileInformation.date));
}

void ReportOpenElsewhere(std::string_view path) {
  base::PrintLine("  + Mailbox " + std::string(path) +
                  " is open in another program; left as it is.");
}

// How many of the last bytes that matched AppendedEnd looks back over: more than a separator
// line takes.
constexpr std::size_t kRecentBytes = 1024;

// Reads up to count bytes at position at.
std::string ReadAt(DosFile& file, std::uint64_t at, std::uint64_t count) {
  std::string bytes(static_cast<std::size_t>(count), '\0');
  bytes.resize(file.ReadAt(at, bytes.data(), bytes.size()));
  return bytes;
}

// True when the bytes may hold the start of a message: mail delivered after a DOS end-of-file
// mark (also right after the mark's leftovers, where no line end comes first) is never
// written over.
bool HoldsSeparator(std::string_view bytes) {
  return bytes.find("From ") != std::string_view::npos;
}

// The record of the destination as it is before the append. Appending starts at a DOS
// end-of-file mark near the end, which the appended mail writes over, or at the end.
MergeRecord RecordOf(DosFile& to) {
  MergeRecord record;
  record.length = to.Length();
  const std::uint64_t tail = std::min(record.length, kMarkSearch);
  const std::string bytes = ReadAt(to, record.length - tail, tail);
  const std::size_t mark = bytes.find(kEndOfFileMark);
  record.append_at = record.length;
  if (mark != std::string::npos && !HoldsSeparator(std::string_view(bytes).substr(mark + 1))) {
    record.append_at = record.length - tail + mark;
    record.tail = bytes.substr(mark);
  }
  const std::uint64_t lead = std::min<std::uint64_t>(record.append_at, filesys::kMergeRecordLead);
  record.lead = ReadAt(to, record.append_at - lead, lead);
  return record;
}

// The bytes a merge appends, piece by piece: one LF, the source's lines as the line reader
// gives them, then what the source did not reach of the tail it writes over (an append over
// the tail never shortens the file).
class AppendedBytes {
 public:
  AppendedBytes(DosFile& from, const MergeRecord& record) : from_(from), tail_(record.tail) {
    from_.Rewind();
    messages::ResetReader();
  }
  // The next piece; empty at the end. Valid until the next call.
  std::string_view Next() {
    std::string_view piece;
    if (!started_) {
      started_ = true;
      piece = "\n";
    } else {
      while (piece.empty() && !messages::beof(from_)) piece = messages::bgetline_view(from_);
      if (piece.empty() && given_ < tail_.size()) piece = std::string_view(tail_).substr(given_);
    }
    given_ += piece.size();
    return piece;
  }

 private:
  DosFile& from_;
  const std::string& tail_;
  bool started_ = false;
  std::uint64_t given_ = 0;
};

// How much of what a merge appends from the source stands in the destination from where the
// record says it began: the bytes up to the first that differs, or to the destination's end;
// where others follow, as AppendedEnd judges.
struct Match {
  std::uint64_t matched = 0;
  bool complete = false;  // all of it
};

Match MatchAppended(DosFile& to, const MergeRecord& record, DosFile& from) {
  AppendedBytes expected(from, record);
  Match match;
  std::string found;
  std::size_t used = 0;
  std::uint64_t at = record.append_at;
  // The last bytes that matched, for AppendedEnd.
  std::string recent;
  const auto differs = [&] {
    const std::string after = ReadAt(to, record.append_at + match.matched, 5);
    match.matched = AppendedEnd(recent, recent.size() == match.matched, match.matched, after);
    return match;
  };
  for (std::string_view piece = expected.Next(); !piece.empty(); piece = expected.Next()) {
    while (!piece.empty()) {
      if (used == found.size()) {
        found = ReadAt(to, at, kChunk);
        used = 0;
        at += found.size();
        if (found.empty()) return match;
      }
      const std::size_t length = std::min(piece.size(), found.size() - used);
      const auto differ = std::mismatch(piece.begin(), piece.begin() + length, found.begin() + used);
      const auto same = static_cast<std::size_t>(differ.first - piece.begin());
      match.matched += same;
      recent.append(piece.substr(0, same));
      if (recent.size() > 2 * kRecentBytes) recent.erase(0, recent.size() - kRecentBytes);
      if (same < length) return differs();
      used += length;
      piece.remove_prefix(length);
    }
  }
  match.complete = true;
  return match;
}

// True when the file is the one the record speaks of: it still holds what lay before the
// append, where it lay.
bool Describes(const MergeRecord& record, DosFile& file) {
  file.Seek(0);
  return file.Length() >= record.append_at &&
         ReadAt(file, record.append_at - record.lead.size(), record.lead.size()) == record.lead;
}

enum class RestoreEnd {
  kUntouched,  // nothing of the merge was in the destination
  kRestored,   // its bytes cut back in place
  kReplaced,   // its bytes taken out through a copy: the destination is a new file now
  kLeft,       // not safely possible now: the record stays for the next run
};

// Puts the destination back without the matched bytes of the append through a copy, because
// others come after them: the bytes before the append, the tail it cut off, then the rest.
RestoreEnd RestoreThroughCopy(DosFile& to, const MergeRecord& record, std::uint64_t matched,
                              std::uint64_t length) {
  const std::string work = mailbox::Companion(to.Path(), "WRK");
  const std::optional<filesys::FileStamp> before = filesys::StampOf(to.Path());
  bool made = false;
  try {
    DosFile copy = DosFile::CreateBeside(work, to.Path());
    made = true;
    const auto copy_range = [&](std::uint64_t from, std::uint64_t end) {
      for (std::uint64_t at = from; at < end;) {
        const std::string bytes = ReadAt(to, at, std::min<std::uint64_t>(kChunk, end - at));
        if (bytes.empty()) throw filesys::DosFailure("read", to.Path(), filesys::kDosReadFault);
        copy.Write(bytes);
        at += bytes.size();
      }
    };
    copy_range(0, record.append_at);
    copy.Write(record.tail);
    copy_range(record.append_at + matched, length);
    copy.Sync();
    copy.Close();
    // Without a lease, what the destination's stamp says is all there is to go by.
    if (filesys::CopyReplacedFileTraits(to, work) &&
        (to.Leased() || filesys::StampOf(to.Path()) == before) &&
        mailbox::ReplaceMailbox(work, to)) {
      return RestoreEnd::kReplaced;
    }
  } catch (const filesys::DosFailure&) {
    // A full disk has no room for the copy: the next run tries again.
  }
  if (made) filesys::EraseFile(work);
  return RestoreEnd::kLeft;
}

// Takes the matched bytes of an append (of the merge that record tells of) out of the
// destination again and puts back the tail it cut off, keeping whatever came after them.
// Safe only while no other program can be writing to the destination: under its lease,
// breaking or not, or under one taken again now; without leases at all, as far as its size
// tells.
RestoreEnd Restore(DosFile& to, const MergeRecord& record, std::uint64_t matched) {
  to.EndLeaseWatch();
  if (to.Leased() && to.Lease() == LeaseState::kGone && to.TakeLease() != LeaseTake::kTaken) {
    return RestoreEnd::kLeft;
  }
  to.EndLeaseWatch();
  to.Seek(0);
  const std::uint64_t length = to.Length();
  if (matched == 0 &&
      ReadAt(to, record.append_at, record.tail.size()) == record.tail) {
    return RestoreEnd::kUntouched;
  }
  if (record.append_at + matched < length) {
    return RestoreThroughCopy(to, record, matched, length);
  }
  to.Seek(record.append_at);
  to.Write("");
  if (!record.tail.empty()) to.Write(record.tail);
  to.Sync();
  return RestoreEnd::kRestored;
}

// The journal's record of an append taken out again.
void JournalUndone(std::string_view destination, std::string_view source, std::uint64_t before) {
  filesys::JournalRecord("merge_undone", destination)
      .From(source)
      .SizeBefore(before)
      .SizeNow("size_after")
      .Write();
}

// The two files of a merge, opened and leased; the roles are the merge's.
struct Pair {
  std::string source;
  std::string destination;
  DosFile from;
  DosFile to;
};

// A source is opened for writing too where it may be, so that a record it carries of the
// other direction (its date changed since) can be taken up; for reading where it may not.
DosFile OpenSource(const std::string& path) {
  try {
    return DosFile::Open(path, DosFile::Access::kAppend);
  } catch (const filesys::LeaseBroken&) {
    throw;
  } catch (const filesys::DosFailure& failure) {
    if (failure.dos_error != filesys::kDosAccessDenied) throw;
  }
  return DosFile::Open(path, DosFile::Access::kRead);
}

// Leases both files. False, with the line, when one is open in another program.
bool LeaseBoth(Pair& pair) {
  for (DosFile* file : {&pair.from, &pair.to}) {
    if (file->TakeLease() == LeaseTake::kOpenElsewhere) {
      ReportOpenElsewhere(file->Path());
      return false;
    }
  }
  return true;
}

// Steps 6 and 7 for the source from (its bytes are in the destination to, on the disk). A
// program that reached the source's name just before it went, and opened it after the last
// check, has written its mail into the erased file: that is appended to the destination once
// the program has closed it.
void EraseSourceAndUnlock(DosFile& from, const std::string& source, DosFile& to,
                          const std::string& destination, std::uint64_t merged_length) {
  // The destination is complete: an opener waiting for it goes on once it is closed, and
  // appends after the merged mail.
  to.EndLeaseWatch();
  const bool erased = filesys::EraseFile(source);
  if (!erased) {
    base::PrintLine("  + Error: Unable to remove duplicate file " + source);
    base::PrintLine("    (This will cause mail to be duplicated in user mailbox!)");
  } else if (from.Leased() && !from.LeaseSole()) {
    from.AwaitOthersClosed();
    from.EndLeaseWatch();
    from.Seek(merged_length);
    const std::uint64_t now = from.Length();
    for (std::uint64_t at = merged_length; at < now;) {
      const std::string bytes = ReadAt(from, at, std::min<std::uint64_t>(kChunk, now - at));
      if (bytes.empty()) break;
      to.Write(bytes);
      at += bytes.size();
    }
    to.Sync();
    if (now > merged_length) {
      base::VerboseLine("  Mail written into " + source + " as it was erased: kept in " +
                        destination);
    }
  }
  from.Close();
  to.Close();
  if (destination.size() >= 3 &&
      filesys::UpperAscii(std::string_view(destination).substr(destination.size() - 3)) == "BSY" &&
      !mailbox::Box(mailbox::kBoxUnlock, destination)) {
    base::PrintLine("  + Error: Unable to unlock mailbox " + destination);
  }
}

// The drive number of a full DOS path (3 for C:), else of the current directory.
int DriveOf(std::string_view path) {
  const std::string where =
      path.size() >= 2 && path[1] == ':' ? std::string(path) : filesys::CurrentDirectory();
  if (where.empty()) return 0;
  const char letter = static_cast<char>(filesys::UpperAscii(where.substr(0, 1))[0]);
  return letter >= 'A' && letter <= 'Z' ? letter - 'A' + 1 : 0;
}

enum class Round { kDone, kAgain };

// Step 3: a record on either file of a merge of the other into it. The record's own roles
// count, whatever the dates say now. kAgain when the destination was restored through a copy
// (the pair is no longer open on it), kDone when that merge was finished or cannot be undone
// now; nullopt when the merge goes on.
std::optional<Round> TakeUpRecord(Pair& pair) {
  struct Side {
    DosFile* holder;
    const std::string* holder_path;
    DosFile* other;
    const std::string* other_path;
  };
  for (const Side side : {Side{&pair.from, &pair.source, &pair.to, &pair.destination},
                          Side{&pair.to, &pair.destination, &pair.from, &pair.source}}) {
    const std::optional<MergeRecord> record = filesys::ReadMergeRecord(*side.holder);
    if (!record) continue;
    if (!Describes(*record, *side.other)) {
      // A record of another file, or of one that no longer has what the merge appended to:
      // nothing of this one to take up.
      filesys::ClearMergeRecord(*side.holder);
      continue;
    }
    base::VerboseLine("  Taking up the stopped merge of " + *side.holder_path + " into " +
                      *side.other_path);
    const Match match = MatchAppended(*side.other, *record, *side.holder);
    if (match.complete) {
      for (DosFile* file : {side.holder, side.other}) {
        if (file->Leased() && !file->LeaseSole()) {
          ReportOpenElsewhere(file->Path());
          return Round::kDone;
        }
      }
      filesys::JournalRecord("merged", *side.other_path)
          .From(*side.holder_path)
          .SizeNow("size_after")
          .Write();
      side.holder->Seek(0);
      EraseSourceAndUnlock(*side.holder, *side.holder_path, *side.other, *side.other_path,
                           side.holder->Length());
      return Round::kDone;
    }
    const std::uint64_t before = side.other->Length();
    RestoreEnd end = RestoreEnd::kLeft;
    try {
      end = Restore(*side.other, *record, match.matched);
    } catch (const filesys::DosFailure&) {
      // A file that may not be written now (its read-only attribute set since), or a write
      // that failed: the record stays, and the next run tries again.
    }
    if (end == RestoreEnd::kLeft) {
      base::PrintLine("  + Error: Unable to undo the stopped merge of " + *side.holder_path +
                      " into " + *side.other_path + " now; both files left for the next run.");
      return Round::kDone;
    }
    if (end != RestoreEnd::kUntouched) JournalUndone(*side.other_path, *side.holder_path, before);
    filesys::ClearMergeRecord(*side.holder);
    if (end == RestoreEnd::kReplaced) return Round::kAgain;
  }
  return std::nullopt;
}

// Steps 4 and 5: the record, then the append, flushed. written counts the bytes handed to
// the destination. A stop signal throws StopAsked.
// read_stamp gets the source's stamp once the record is on it, before the source is read.
void Append(Pair& pair, const MergeRecord& record, bool& recorded, std::uint64_t& written,
            std::optional<filesys::FileStamp>& read_stamp, const Watcher& watch) {
  recorded = filesys::WriteMergeRecord(pair.from, record);
  Watch(watch, MergeStage::kRecorded);
  if (record.append_at < record.length) {
    pair.to.Seek(record.append_at);
    pair.to.Write("");
  }
  read_stamp = filesys::StampOf(pair.source);
  AppendedBytes bytes(pair.from, record);
  bool first = true;
  for (std::string_view piece = bytes.Next(); !piece.empty(); piece = bytes.Next()) {
    pair.to.Write(piece);
    written += piece.size();
    if (base::StopRequested()) throw StopAsked{};
    if (first && written >= kAppendingAfter) {
      first = false;
      Watch(watch, MergeStage::kAppending);
    }
  }
  pair.to.Sync();
}

// The undo of this run's append (written bytes of it handed over). Leaves the record where it
// cannot be made now.
void Undo(Pair& pair, const MergeRecord& record, bool recorded, std::uint64_t written) {
  pair.from.EndLeaseWatch();
  const std::uint64_t before = record.length;
  // Without a lease another writer may have appended meanwhile: what is the merge's is found
  // by its bytes.
  const std::uint64_t matched =
      pair.to.Leased() ? written : MatchAppended(pair.to, record, pair.from).matched;
  const RestoreEnd end = Restore(pair.to, record, matched);
  if (end == RestoreEnd::kLeft) {
    base::PrintLine("  + Error: Unable to undo the merge of " + pair.source + " into " +
                    pair.destination + " now; both files left for the next run.");
    return;
  }
  if (end != RestoreEnd::kUntouched) JournalUndone(pair.destination, pair.source, before);
  if (recorded) filesys::ClearMergeRecord(pair.from);
}

// One round of the merge: nullopt when it is to be made again with the files opened afresh.
std::optional<bool> MergeRound(std::string_view busy_path, std::string_view folder_path,
                               const Watcher& watch) {
  const std::optional<std::int32_t> busy_day = FileDay(busy_path);
  if (!busy_day) return false;
  const std::optional<std::int32_t> folder_day = FileDay(folder_path);
  if (!folder_day) return false;
  const bool busy_later = *busy_day > *folder_day;
  const std::string source(busy_later ? busy_path : folder_path);
  const std::string destination(busy_later ? folder_path : busy_path);
  // The append needs room for all of the source; a merge that could not finish is undone,
  // but one that cannot start is not begun.
  if (!filesys::FileInfo(source)) return false;
  if (filesys::DiskFree(DriveOf(destination)) < filesys::InfoSize() + 1) {
    base::PrintLine("  * Not enough free disk space to merge mailbox " + destination);
    return true;
  }
  Pair pair{source, destination, OpenSource(source),
            DosFile::Open(destination, DosFile::Access::kAppend)};
  if (!LeaseBoth(pair)) return true;
  if (const std::optional<Round> round = TakeUpRecord(pair)) {
    if (*round == Round::kAgain) return std::nullopt;
    return true;
  }
  const MergeRecord record = RecordOf(pair.to);
  pair.from.Rewind();
  const std::uint64_t merged_length = pair.from.Length();
  base::VerboseLine("  Appending " + source + " to " + destination);
  bool recorded = false;
  std::uint64_t written = 0;
  std::optional<filesys::FileStamp> read_stamp;
  try {
    Append(pair, record, recorded, written, read_stamp, watch);
  } catch (const filesys::LeaseBroken& broken) {
    Undo(pair, record, recorded, written);
    ReportOpenElsewhere(broken.path);
    return true;
  } catch (const StopAsked&) {
    Undo(pair, record, recorded, written);
    return true;
  } catch (...) {
    Undo(pair, record, recorded, written);
    throw;
  }
  Watch(watch, MergeStage::kAppended);
  // Mail that a writer added to the source while it was read is not in the destination:
  // the source must stay, and so the append goes. Under the leases nobody can have written
  // to either file; where there are none, the source's stamp tells.
  const bool from_sole = !pair.from.Leased() || pair.from.LeaseSole();
  const bool to_sole = !pair.to.Leased() || pair.to.LeaseSole();
  if (!from_sole || !to_sole) {
    Undo(pair, record, recorded, written);
    ReportOpenElsewhere(!from_sole ? source : destination);
    return true;
  }
  if (!read_stamp || filesys::StampOf(source) != read_stamp ||
      read_stamp->size_bytes != merged_length) {
    Undo(pair, record, recorded, written);
    base::PrintLine("  + Error: " + source +
                    " changed while it was merged; both files left"
                    " as they were");
    return true;
  }
  filesys::JournalRecord("merged", destination)
      .From(source)
      .SizeBefore(record.length)
      .SizeNow("size_after")
      .Write();
  Watch(watch, MergeStage::kChecked);
  EraseSourceAndUnlock(pair.from, source, pair.to, destination, merged_length);
  return true;
}

}  // namespace

std::uint64_t AppendedEnd(std::string_view recent, bool from_start, std::uint64_t matched,
                          std::string_view after) {
  if (after.substr(0, 5) == "From ") return matched;
  // The separator line the matched bytes end in, if they end in one.
  const std::size_t line = recent.rfind('\n');
  const std::size_t start = line == std::string_view::npos ? 0 : line + 1;
  if (start == 0 && !from_start) return matched;
  if (recent.substr(start, 5) != "From ") return matched;
  return matched - (recent.size() - start);
}

bool MergeDuplicate(std::string_view busy_path, std::string_view folder_path,
                    const Watcher& watch) {
  // A merge is not cut in two by a stop signal: it ends, or is undone, first.
  const base::StopHold hold;
  // A destination restored through a copy is merged into once more, opened afresh.
  for (int round = 0; round < 2; ++round) {
    if (const std::optional<bool> answer = MergeRound(busy_path, folder_path, watch)) {
      return *answer;
    }
  }
  return true;
}

}  // namespace boxmend::housekeeping
