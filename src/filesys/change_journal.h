// The change journal: with BOXMEND_JOURNAL=<host file> set, every change the run makes to a
// file of the store is appended to that file as one JSON object per line, so that an
// operator can see afterwards what was done to which mailbox. Off (and free) when the
// variable is unset or empty.
//
// Every record carries "run" (the run's start, local time with its offset), "event",
// "dos_path" and "host_path", and "preview": true in a preview; the other fields depend on
// the event (the man page lists them). Texts that are not UTF-8 have their bad bytes written as U+FFFD; texts taken from
// mail (a Message-ID, a separator line) are cut at kJournalTextLimit bytes.
//
// How it never tears:
// - The file is opened when the run starts, before the store is touched; one that cannot
//   be opened, or is no regular file, refuses the run.
// - A record is written when its change happens: the record of a lock before the rename
//   that takes the mailbox, so that a run killed half way through a mailbox leaves the
//   journal saying what was in flight; the other changes once they are made.
// - Each write is one write call of whole lines. A short or failed one is cut back to where
//   it began, and the journal ends for the run with one report line; the maintenance never
//   stops for it. A file that does not end in a line end (a run of an older version cut
//   short) gets one before the run's first record.
// - The records of a copy being made (the messages a purge drops, the lines a scan
//   repairs) take effect only when the copy is put in place: they wait in memory with the
//   thread that makes the copy and go out with that thread's next record (or when
//   kJournalBufferLimit bytes wait), so memory stays bounded however many messages a purge
//   drops. A copy handed to another thread to be put in place takes them along
//   (TakeWaitingRecords, WaitWithNext).
// - Any thread of the run may write records: each goes out whole, in one write, one thread
//   at a time, and the tap is told of them one at a time too.
// - A mailbox locked and unlocked again without a change leaves no record: the unlock cuts
//   back the lock's record while it is still the file's last bytes, written by this run.
//   Otherwise (another thread wrote a record meanwhile, say) an unlock record follows it.
//
// Callers above the layer name files by DOS path only: the journal finds the host path
// itself (the program's spelling below the last existing directory for a file that is gone).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace boxmend::filesys {

inline constexpr std::size_t kJournalTextLimit = 998;
inline constexpr std::size_t kJournalBufferLimit = 64 * 1024;

// Why the file that BOXMEND_JOURNAL names cannot be the run's journal.
struct JournalRefusal {
  std::string file;    // the variable's value
  std::string reason;  // "not a regular file", "the directory /x does not exist", strerror
};

// Starts the run's journal from BOXMEND_JOURNAL, taking now as the run's start, and opens
// the file for appending (made when missing). nullopt when the journal is open, or when none
// is asked for (the variable unset or empty). Otherwise why the file cannot be used (its
// directory missing or no directory, an open that fails, a FIFO, a device or a directory),
// and the run has no journal. A FIFO is never waited on.
std::optional<JournalRefusal> StartRunJournal();
// Writes what waits of the calling thread's in the run's journal (the end of a mailbox).
void FlushRunJournal();
// The records that wait with the calling thread, taken away from it (for a copy handed to
// another thread, with whose next record they then go: WaitWithNext there).
std::string TakeWaitingRecords();
void WaitWithNext(std::string records);
// Writes what waits and ends the run's journal.
void EndRunJournal();
// True while the run has a journal that can still be written.
bool RunJournalActive();

// Each record of the run as it is made, whether a journal file takes it or not (the run's
// summary counts them). Set after StartRunJournal; EndRunJournal takes it away. While one is
// set, records are built as with a journal. A record the journal file takes back
// (TakeBackLastRecord) is told to the tap as one of event "taken_back" for the same
// dos_path, naming the event taken back in "taken_back".
using JournalTap = std::function<void(const nlohmann::ordered_json& record)>;
void SetJournalTap(JournalTap tap);
// True while records are built: a journal file that can still be written, or a tap.
bool JournalRecordsWanted();
// From now to EndRunJournal every record carries "preview": true.
void MarkRunJournalAsPreview();
// The run's start as its records carry it; empty before the first StartRunJournal.
const std::string& RunJournalStart();

// When the journal's last bytes are the record of event about dos_path, written last by
// this run with nothing waiting after it, cuts the file back to where that record began:
// true. False, the file left as it is, otherwise (also without a journal).
bool TakeBackLastRecord(std::string_view event, std::string_view dos_path);

// The local time as the journal writes it: 2026-12-25T22:30:05+01:00.
std::string JournalTime(std::int64_t seconds_since_epoch);

// One record of the run's journal, built field by field and appended by Write:
//   filesys::JournalRecord("merged", destination).From(source).Sizes(before, after).Write();
// Without an active journal or a tap every call does nothing, and no host path is looked up.
class JournalRecord {
 public:
  // dos_path: the file the change is about; its host path is looked up at Write.
  JournalRecord(std::string_view event, std::string_view dos_path);
  ~JournalRecord();
  JournalRecord(JournalRecord&&) noexcept;
  JournalRecord& operator=(JournalRecord&&) noexcept;

  // The file the change came from (the old name of a rename, the appended file of a merge):
  // "from_dos_path" and "from_host_path", looked up now, before it changes.
  JournalRecord& From(std::string_view dos_path);
  // The same with the host path already known to the layer.
  JournalRecord& From(std::string_view dos_path, std::string_view host_path);
  // The host path of dos_path, already known to the layer (of a file about to go).
  JournalRecord& HostPath(std::string_view host_path);
  // The host path of dos_path looked up now rather than at Write (a file about to go).
  JournalRecord& HostPathNow();
  // The host path that dos_path will have once the file of From is renamed to it, keeping
  // that file's spelling (a record written before its rename).
  JournalRecord& HostPathOnceRenamed();

  // "dos_path" null: the record is about a host path outside the drives (kept mail), which
  // HostPath gives.
  JournalRecord& NoDosPath();
  JournalRecord& Sizes(std::uint64_t before, std::uint64_t after);
  JournalRecord& SizeBefore(std::uint64_t before);
  JournalRecord& SizeAfter(std::uint64_t after);
  // "size": a change that leaves the bytes as they are (a rename).
  JournalRecord& Size(std::uint64_t size);
  // The size of the file as the host has it at Write, after the change, under key: "size"
  // (a rename) or "size_after" (a change of the bytes).
  JournalRecord& SizeNow(std::string_view key = "size");
  JournalRecord& Number(std::string_view key, std::int64_t value);
  // A text from mail or from the store, cut at kJournalTextLimit bytes.
  JournalRecord& Text(std::string_view key, std::string_view value);
  // Writes the record to the run's journal now (after whatever waits); later calls do
  // nothing.
  void Write();
  // The record of a copy being made, which takes effect with the copy: it waits, and goes
  // out with the next record written.
  void WriteWithNext();

 private:
  struct Fields;
  // The host path and the size looked up now where they are still due.
  static void Complete(Fields& fields);
  // The record's line.
  static std::string Line(const Fields& fields);
  // Write (with_next false) or WriteWithNext.
  void Put(bool with_next);
  std::unique_ptr<Fields> fields_;  // null without an active journal, and once written
};

// For the layer: the plain file at dos_path (host_path) of size bytes was erased: an
// "erased" record ("index_erased" for an index file), unless the run made it itself.
void JournalErased(std::string_view dos_path, const std::string& host_path, std::uint64_t size);

// For the layer: the file at from_dos_path (made by the run) took the place of the one at
// dos_path in one rename: a "replaced" record with both sizes.
void JournalReplaced(std::string_view dos_path, const std::string& host_path, std::uint64_t size,
                     std::string_view from_dos_path, const std::string& from_host_path,
                     std::uint64_t from_size);

// For the layer: a file the run has just made. Copies and lists that the run makes and
// erases again are its own business; only their renaming onto a mailbox is journaled.
void NoteJournalCreated(const std::string& host_path);
// For the layer: the entry at host_path was erased or renamed. True when the run made it
// (NoteJournalCreated), which then stops counting it as its own.
bool TakeJournalCreated(const std::string& host_path);

}  // namespace boxmend::filesys
