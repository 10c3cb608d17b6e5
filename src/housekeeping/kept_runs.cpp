/*
 * Prints the kept runs with their mailboxes, and erases those past their keep time. Both jobs take
 * the runs from filesys::KeptRuns and stop at a KeepFailure, but the listing then answers false
 * while the expiry only warns and returns. The listing looks up each mailbox in its run's restore
 * log; the expiry compares start times and journals what goes.
 */
#include "housekeeping/kept_runs.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/console.h"
#include "filesys/change_journal.h"
#include "filesys/kept_mail.h"
#include "filesys/preview.h"
#include "filesys/kept_tree.h"

namespace boxmend::housekeeping {
namespace {

using base::Choose;
using base::GroupedNumber;
using base::PrintLine;

constexpr std::int64_t kSecondsPerDay = 86400;

std::string Counted(std::uint64_t count, std::string_view one, std::string_view many) {
  return GroupedNumber(count) + " " + Choose(count == 1, one, many);
}

std::string RestoreNote(const filesys::RestoreRecord& record) {
  switch (record.state) {
    case filesys::RestoreRecord::State::kDone:
      return " (restored)";
    case filesys::RestoreRecord::State::kPending:
      return " (a restore of it was stopped part way)";
    // An undone restore added nothing, so it is shown like one that was never tried.
    case filesys::RestoreRecord::State::kNone:
    case filesys::RestoreRecord::State::kUndone:
      break;
  }
  return "";
}

void ListRun(const filesys::KeptRun& run) {
  PrintLine("* Kept run " + run.name);
  const std::map<std::string, filesys::RestoreRecord> restored = filesys::ReadRestoreLog(run);
  for (const filesys::KeptMailbox& mailbox : filesys::KeptMailboxes(run)) {
    // The log is keyed by the path inside the kept run, not by the DOS path that is printed.
    const auto record = restored.find(mailbox.kept_path);
    PrintLine("   + " + mailbox.dos_path + ": " +
              Counted(filesys::CountKeptMessages(run, mailbox), "message", "messages") + ", " +
              Counted(mailbox.size, "byte", "bytes") +
              (record == restored.end() ? "" : RestoreNote(record->second)));
  }
}

}  // namespace

bool ListKeptRuns() {
  const std::int64_t days = filesys::KeepDays();
  PrintLine("* Kept mail in " + filesys::KeepDirectory() +
            Choose(days == 0, " (kept for ever)",
                   " (each run kept" + base::NumberText(days) + " day" + Choose(days != 1, "s", "") +
                       ")"));
  std::uint64_t count = 0;
  // Runs are printed as they are read, so a failure part way leaves the earlier ones on the
  // screen, without the closing count.
  try {
    for (const filesys::KeptRun& run : filesys::KeptRuns()) {
      ListRun(run);
      ++count;
    }
  } catch (const filesys::KeepFailure& failure) {
    PrintLine("Error: unable to read the kept mail in " + failure.host_path + " (" +
              failure.reason + ").");
    return false;
  }
  PrintLine("Found " + Choose(count > 0, GroupedNumber(count), "no") + " kept run" +
            Choose(count != 1, "s", "") + ".");
  return true;
}

void ExpireKeptRuns() {
  const std::int64_t days = filesys::KeepDays();
  // Zero days means keep for ever. Without this return the limit below would be this run's own
  // start, and every earlier run would go.
  if (!filesys::KeepActive() || days == 0) return;
  std::vector<filesys::KeptRun> runs;
  try {
    runs = filesys::KeptRuns();
  } catch (const filesys::KeepFailure& failure) {
    PrintLine("* Warning: unable to read the kept mail in " + failure.host_path + " (" +
              failure.reason + "); none of it expires in this run.");
    return;
  }
  // With 30 days the limit lies 2,592,000 seconds before this run's start; a run that started
  // exactly then is still kept.
  const std::int64_t oldest = filesys::KeepRunStart() - days * kSecondsPerDay;
  bool heading = false;
  for (const filesys::KeptRun& run : runs) {
    if (run.started >= oldest) continue;
    if (!heading) {
      base::VerboseLine("* Erasing kept mail older than" + base::NumberText(days) + " day" +
                        Choose(days != 1, "s", ""));
      heading = true;
    }
    // A preview changes nothing, also outside the store: it names what would go.
    if (!filesys::PreviewActive() && !filesys::EraseKeptRun(run)) {
      PrintLine("   - Warning: unable to erase the kept run " + run.host_path);
      // A run that could not be erased gets no journal record, and the others still have their
      // turn.
      continue;
    }
    base::VerboseLine("   + " + run.name);
    filesys::JournalRecord("kept_run_expired", "")
        .NoDosPath()
        .HostPath(run.host_path)
        .Text("kept_run", run.name)
        .Write();
  }
  filesys::FlushRunJournal();
}

}  // namespace boxmend::housekeeping
