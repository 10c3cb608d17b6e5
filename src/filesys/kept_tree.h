// The kept runs in the keep directory, as --kept lists them, a restore reads them and the
// expiry erases them. A kept run is a directory of the keep directory whose name is a run's
// (kept_mail.h: KeptRunStartOf) and that holds the restore log, or nothing at all (a tree
// whose making was stopped before its log was there); nothing else in the keep directory is
// ever listed or erased. Every walk starts from the keep directory as it was opened at the
// start and never goes through a symbolic link.
//
// The restore log of a run says what was restored from it, one record a line, each on the
// disk before the step it guards:
//   pending <device> <inode> <kept path>   the restore's copy of the mailbox (NAME.RST) is
//                                          complete and is about to replace the mailbox
//   done <kept path>                       the copy replaced the mailbox
//   undone <kept path>                     the copy was given up; nothing was added
// A line cut short by a kill (no line end) counts for nothing; the next record cuts it off.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boxmend::filesys {

class DosFile;

struct KeptRun {
  std::string name;          // "20261225T225522Z"
  std::string host_path;     // the keep directory (resolved) + "/" + name
  std::int64_t started = 0;  // what the name says, seconds since the epoch (UTC)
};

// The kept runs, oldest first (by name). Throws KeepFailure when the keep directory cannot be
// read.
std::vector<KeptRun> KeptRuns();
// The kept run of that name; nullopt when there is none.
std::optional<KeptRun> FindKeptRun(std::string_view name);

struct KeptMailbox {
  std::string kept_path;  // its place in the run's tree: "C/MAVO/POP/JOHN.FLD"
  std::string dos_path;   // the mailbox it was taken from: "C:\MAVO\POP\JOHN.FLD"
  std::string host_path;  // the kept file
  std::uint64_t size = 0;
  std::uint32_t owner = 0;  // the kept file's owner and group: its mailbox's when it was kept
  std::uint32_t group = 0;
};

// The kept files of a run (plain files only), in order of their kept paths. Throws
// KeepFailure when the run's tree cannot be read.
std::vector<KeptMailbox> KeptMailboxes(const KeptRun& run);
// The messages a kept file holds: the lines that start with "From ". Throws KeepFailure.
std::uint64_t CountKeptMessages(const KeptRun& run, const KeptMailbox& mailbox);
// Appends the kept file's bytes, as they are, to the open file to. Throws KeepFailure for
// the kept file and DosFailure for to; a kept file of another size than mailbox.size is a
// KeepFailure (it changed since it was listed).
void CopyKeptMailbox(const KeptRun& run, const KeptMailbox& mailbox, DosFile& to);
// Gives the file new_dos_path, made to be a mailbox that was not there any more, the owner and
// group of its kept file (the mailbox's when it was kept) and the permission bits of its
// directory without the execute bits, so that the mail server's user can use it. True when
// every trait was given.
bool GiveRestoredMailboxTraits(std::string_view new_dos_path, const KeptMailbox& mailbox);
// Erases the run's tree, never through a link. True when it is gone.
bool EraseKeptRun(const KeptRun& run);

// What the restore log says of one kept file: its last whole record.
struct RestoreRecord {
  enum class State { kNone, kPending, kDone, kUndone } state = State::kNone;
  std::uint64_t device = 0;  // kPending: the identity of the copy about to replace the mailbox
  std::uint64_t inode = 0;
};
// The records of a run's log by kept path. Throws KeepFailure when it cannot be read.
std::map<std::string, RestoreRecord> ReadRestoreLog(const KeptRun& run);
// Appends a record for the kept file at kept_path and puts it on the disk before it answers.
// Throws KeepFailure, with the record cut off again where that can be done (the caller must
// take a record it asked for as possibly written all the same).
void WriteRestoreRecord(const KeptRun& run, std::string_view kept_path, const RestoreRecord& record);

}  // namespace boxmend::filesys
