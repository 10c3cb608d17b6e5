// The change journal: with BOXMEND_JOURNAL=<host file> set, every change the run makes to a
// file of the store is appended to that file as one JSON object per line, so that an
// operator can see afterwards what was done to which mailbox. Off (and free) when the
// variable is unset or empty.
//
// Every record carries "run" (the run's start, local time with its offset), "event",
// "dos_path" and "host_path"; the other fields depend on the event (the man page lists
// them). Texts that are not UTF-8 have their bad bytes written as U+FFFD; texts taken from
// mail (a Message-ID, a separator line) are cut at kJournalTextLimit bytes.
//
// Records are gathered in memory and written at the end of each mailbox (FlushRunJournal)
// or whenever kJournalBufferLimit bytes wait, so memory stays bounded however many messages
// a purge drops. A journal that cannot be opened or written is reported once, with one
// report line, and is not written to again in the run; the maintenance never stops for it.
//
// Callers above the layer name files by DOS path only: the journal finds the host path
// itself (the program's spelling below the last existing directory for a file that is gone).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace boxmend::filesys {

inline constexpr std::size_t kJournalTextLimit = 998;
inline constexpr std::size_t kJournalBufferLimit = 64 * 1024;

// The journal of one run: the host file it appends to and the start time its records carry.
class ChangeJournal {
 public:
  ChangeJournal(std::string host_file, std::string run_start);
  ~ChangeJournal();  // writes what waits
  ChangeJournal(const ChangeJournal&) = delete;
  ChangeJournal& operator=(const ChangeJournal&) = delete;

  // One finished record, without its line end: it gets the run's start and waits.
  void Append(std::string line);
  // Writes what waits. A failure is reported once and ends the journal for the run.
  void Flush();
  // True until a write (or the open) failed.
  bool usable() const { return usable_; }
  const std::string& run_start() const { return run_start_; }

 private:
  void Fail(int host_errno);

  std::string host_file_;
  std::string run_start_;
  std::string waiting_;
  int fd_ = -1;
  bool usable_ = true;
};

// Starts the run's journal from BOXMEND_JOURNAL, taking now as the run's start; no journal
// when the variable is unset or empty. The file is opened at the first record, so a run that
// changes nothing leaves it alone.
void StartRunJournal();
// Writes what waits in the run's journal (the end of a mailbox).
void FlushRunJournal();
// Writes what waits and ends the run's journal.
void EndRunJournal();
// True while the run has a journal that can still be written.
bool RunJournalActive();

// The local time as the journal writes it: 2026-12-25T22:30:05+01:00.
std::string JournalTime(std::int64_t seconds_since_epoch);

// One record of the run's journal, built field by field and appended by Write:
//   filesys::JournalRecord("merged", destination).From(source).Sizes(before, after).Write();
// Without an active journal every call does nothing, and no host path is looked up.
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
  // Appends the record to the run's journal; later calls do nothing.
  void Write();

 private:
  struct Fields;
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
