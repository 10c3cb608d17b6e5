#include "driver/run_sequence.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/keyboard.h"
#include "base/run_end.h"
#include "base/run_options.h"
#include "base/stop_signals.h"
#include "compaction/compaction.h"
#include "config/control_file.h"
#include "config/mail_authority.h"
#include "config/mailbox_list.h"
#include "config/unreachable_paths.h"
#include "driver/command_line.h"
#include "driver/directories_ahead.h"
#include "driver/directory_report.h"
#include "driver/journal_summary.h"
#include "driver/run_summary.h"
#include "driver/summary_table.h"
#include "filesys/change_journal.h"
#include "filesys/directory_search.h"
#include "filesys/dos_calls.h"
#include "filesys/dos_file.h"
#include "filesys/drives.h"
#include "filesys/file_info.h"
#include "filesys/kept_mail.h"
#include "filesys/preview.h"
#include "filesys/removal.h"
#include "filesys/run_lock.h"
#include "housekeeping/folder_check.h"
#include "housekeeping/kept_runs.h"
#include "housekeeping/mail_restore.h"
#include "housekeeping/sweeps.h"
#include "mailbox/locked_mailbox.h"
#include "mailbox/mailbox_state.h"
#include "messages/corruption_scan.h"
#include "messages/purge.h"

namespace boxmend::driver {

using base::Choose;
using base::GroupedNumber;
using base::Guard;
using base::NumberText;
using base::Options;
using base::PrintLine;
using base::Quoted;
using base::ReportWriteFailed;
using base::ResetInternalErrors;
using base::RestoreKeyboard;
using base::RunEnd;
using base::RunOptions;
using base::StartReport;
using base::kPlaceCompaction;
using base::kPlaceControlFile;
using base::kPlaceFolderCheck;
using base::kPlaceMailAuthority;
using base::kPlaceMailboxList;
using base::kPlacePurge;
using base::kPlaceRun;
using base::kPlaceScan;
using base::kPlaceScanLoop;
using base::kPlaceSweeps;


long FolderFileCount = 0;

namespace {

constexpr const char* kCrashMarker = "BOXMEND.TMP";
constexpr std::uint64_t kLeastWorkingSpace = 1048576;
// The run did its work but its report could not be written in full.
constexpr int kReportNotWritten = 4;

// Runs a step that the rest of the run cannot do without (reading the configuration): a
// failure is reported like any other and then ends the run, since every later phase would
// work from a missing or partial mailbox list.
template <typename Statement>
void Essential(int place, Statement statement) {
  if (Guard(place, statement)) return;
  PrintLine("* Unable to go on without it; the run ends here.");
  throw RunEnd{RunEnd::kEssentialStepFailed};
}

// The runs that end with the summary as their last line: those ended by failures, which
// still say what the run found.
bool EndsWithSummary(RunEnd::Reason reason) {
  return reason == RunEnd::kEssentialStepFailed || reason == RunEnd::kTooManyInternalErrors ||
         reason == RunEnd::kUnguardedFailure;
}

// A drive or free-space variable that cannot be used would make the run look at another
// store than the one meant, or at none: it is refused before anything is touched.
void CheckDriveSettings() {
  using Kind = filesys::DriveSettingProblem::Kind;
  const std::vector<filesys::DriveSettingProblem> problems = filesys::DriveSettingProblems();
  for (const filesys::DriveSettingProblem& problem : problems) {
    const std::string setting = problem.name + "=" + problem.value;
    switch (problem.kind) {
      case Kind::kNoSuchDrive:
        PrintLine("Error: " + problem.name + " names no drive: the letter after " +
                  problem.name.substr(0, problem.name.rfind('_') + 1) + " must be one of A to Z.");
        break;
      case Kind::kEmptyRoot:
        PrintLine("Error: " + problem.name + " is set but names no directory.");
        break;
      case Kind::kMissingRoot:
        PrintLine("Error: " + setting + ": the mapped directory does not exist.");
        break;
      case Kind::kRootNotDirectory:
        PrintLine("Error: " + setting + ": the mapped path is not a directory.");
        break;
      case Kind::kNotBytes:
        PrintLine("Error: " + setting + ": the free space must be a number of bytes.");
        break;
      case Kind::kFreeOfNoDrive:
        PrintLine("Error: " + problem.name + " is set, but drive " + problem.name.back() +
                  ": is not mapped.");
        break;
    }
  }
  if (!problems.empty()) throw RunEnd{RunEnd::kBadDriveSetting};
}

// The journal is opened before anything is touched: a run whose changes could not be
// journaled as asked would leave no record of what it did to the mail. The summary, when
// asked for, counts the run's records as they are made, journal file or not.
void StartJournal(std::optional<RunSummary>& changes) {
  if (const std::optional<filesys::JournalRefusal> refusal = filesys::StartRunJournal()) {
    PrintLine("Error: BOXMEND_JOURNAL=" + refusal->file + ": " + refusal->reason + ".");
    throw RunEnd{RunEnd::kBadJournalSetting};
  }
  if (changes) {
    filesys::SetJournalTap(
        [&changes](const nlohmann::ordered_json& record) { changes->Add(record); });
  }
}

// The preview's view of the store is made before anything of the store is read (the
// journal, opened before, is the real file); one that cannot be made ends the run with the
// reason.
void StartPreview() {
  if (std::optional<std::string> why = filesys::EnterPreview()) {
    PrintLine("Error: The preview cannot be set up: " + *why);
    throw RunEnd{RunEnd::kPreviewNotSetUp};
  }
}

// The runs that did their work, or part of it, and so have a summary of their changes.
bool HasChanges(RunEnd::Reason reason) {
  return reason == RunEnd::kFinished || EndsWithSummary(reason);
}

// False when another run holds the store: this one says so and ends before it touches
// anything. A file system that gives no locks is said once; the run goes on.
bool LockedStore(const filesys::RunLock& lock) {
  switch (lock.state()) {
    case filesys::RunLock::State::kHeld:
      return true;
    case filesys::RunLock::State::kTaken:
      PrintLine("Error: Another BoxMend run is at work on this store (it holds " +
                config::ControlFilePath + ").");
      PrintLine("       This run ends here and leaves the store to it.");
      return false;
    case filesys::RunLock::State::kNotOffered:
      PrintLine("* Warning: Unable to lock " + config::ControlFilePath +
                "; a second run at the same time would not be noticed.");
      return true;
  }
  return true;
}

// A keep variable that cannot be used would lose what the operator meant to keep, or keep it
// somewhere else: it is refused before anything is touched, as a drive variable is.
void CheckKeepSettings() {
  using Kind = filesys::KeepSettingProblem::Kind;
  const std::vector<filesys::KeepSettingProblem> problems = filesys::KeepSettingProblems();
  for (const filesys::KeepSettingProblem& problem : problems) {
    const std::string setting = problem.name + "=" + problem.value;
    switch (problem.kind) {
      case Kind::kMissing:
        PrintLine("Error: " + setting + ": the keep directory does not exist.");
        break;
      case Kind::kNotDirectory:
        PrintLine("Error: " + setting + ": the keep path is not a directory.");
        break;
      case Kind::kLink:
        PrintLine("Error: " + setting +
                  ": the keep directory is a symbolic link; name the directory itself.");
        break;
      case Kind::kUnusable:
        PrintLine("Error: " + setting + ": the keep directory cannot be opened (" +
                  problem.reason + ").");
        break;
      case Kind::kBadDays:
        PrintLine("Error: " + setting +
                  ": the days to keep must be a whole number (0 keeps for ever).");
        break;
      case Kind::kDaysWithoutKeep:
        PrintLine("Error: " + problem.name + " is set, but BOXMEND_KEEP is not.");
        break;
    }
  }
  if (!problems.empty()) throw RunEnd{RunEnd::kBadKeepSetting};
}

// Kept mail inside a mailbox directory would be swept, compacted and scanned as the store's
// own (and served by the mail server); the run ends before it touches the store. The list
// of the mailboxes goes as at the other early ends.
void CheckKeepPlace() {
  const std::optional<std::string> inside = filesys::KeepDirectoryInside(config::MailboxDirs);
  if (!inside) return;
  PrintLine("Error: BOXMEND_KEEP=" + filesys::KeepDirectorySetting() +
            " lies in the mailbox directory " + *inside + "; keep the mail outside the store.");
  filesys::DosDelete(kCrashMarker);
  throw RunEnd{RunEnd::kBadKeepSetting};
}

// --kept and --restore: the kept runs listed, or one of them restored.
RunEnd::Reason RunKeepCommand(const HostOption& option) {
  if (!filesys::KeepActive()) {
    PrintLine("Error: " + option.word + " needs BOXMEND_KEEP, the directory of the kept mail.");
    return RunEnd::kKeepCommandFailed;
  }
  if (option.words_before || (option.kind == HostOption::Kind::kKept && !option.after.empty())) {
    PrintLine("Error: " + option.word + " takes no switches" +
              Choose(option.kind == HostOption::Kind::kKept, ".",
                     ", only the kept run and the mailboxes to restore."));
    return RunEnd::kKeepCommandFailed;
  }
  if (option.kind == HostOption::Kind::kKept) {
    return housekeeping::ListKeptRuns() ? RunEnd::kKeptShown : RunEnd::kKeepCommandFailed;
  }
  if (option.after.empty()) {
    PrintLine("Error: --restore needs the name of a kept run (boxmend --kept lists them).");
    return RunEnd::kKeepCommandFailed;
  }
  const std::vector<std::string> mailboxes(option.after.begin() + 1, option.after.end());
  return housekeeping::RestoreKeptRun(option.after.front(), mailboxes) ? RunEnd::kRestored
                                                                       : RunEnd::kKeepCommandFailed;
}

void CheckCrashMarker() {
  if (filesys::DirectorySearch(kCrashMarker, 0).empty()) return;
  PrintLine("* WARNING: Old " + Quoted(kCrashMarker) +
            " found. This may indicate a crash from previous run. Please report.");
  filesys::EraseFile(kCrashMarker);
}

void CheckWorkingDrive() {
  const int drive = filesys::CurrentDriveNumber();
  if (drive >= 3) {
    if (filesys::DiskFree(drive) < kLeastWorkingSpace) {
      PrintLine("ERROR: The available disk space does not appear to be enough to create");
      PrintLine("       temporary working files. Please remove or compress some files to");
      PrintLine("       make more room before trying again.");
      throw RunEnd{RunEnd::kNotEnoughSpace};
    }
  } else {
    PrintLine("ERROR: We appear to be running on a floppy drive. This program needs to");
    PrintLine("       create temporary files which may be over 1 megabyte in size.");
    PrintLine("       Please run this program from a hard drive.");
    throw RunEnd{RunEnd::kFloppyDrive};
  }
}

// A directory count that cannot be used would make the run work in another way than meant:
// it is refused before anything is touched, as a drive variable is.
void CheckAheadSetting() {
  if (AheadSetting()) return;
  PrintLine("Error: BOXMEND_AHEAD=" + AheadVariableValue() +
            ": the directories to scan at once must be a whole number from 1 to " +
            base::PlainNumber(kMostAhead) + ".");
  throw RunEnd{RunEnd::kBadAheadSetting};
}

// True when a thread that scans ahead of the report missed the turn of the mailbox in hand:
// it is being given back, and the report does it again in its turn.
bool TurnMissed() {
  const DirectoryReport* report = DirectoryReport::Current();
  return report != nullptr && report->TurnMissed();
}

// A folder file that the phases left empty is erased, with its index, unless mail is being
// delivered into it.
void EraseIfEmpty(const std::string& path) {
  if (!filesys::FileInfo(path) || filesys::InfoSize() != 0) return;
  const std::string index_path = mailbox::Companion(path, "IDX");
  switch (filesys::EraseEmptyFile(path)) {
    case filesys::EmptyErase::kErased:
      filesys::EraseFile(index_path);
      break;
    case filesys::EmptyErase::kInUse:
      break;  // mail is being delivered into it
    case filesys::EmptyErase::kRefused:
      PrintLine("   - Warning: unable to erase " + path);
      filesys::EraseFile(index_path);
      break;
  }
}

// The purge phase of the folder file path, with authority for the look-up: of the mailbox
// the check locked and handed on, when it did.
void PurgePhase(const config::MailAuthority& authority, const std::string& path,
                std::optional<mailbox::LockedMailbox> handed_on) {
  Guard(kPlacePurge, [&] {
    // The purge's own from here: should the look-up fail, the mailbox goes back as the
    // check would have left it.
    std::optional<mailbox::LockedMailbox> locked = std::move(handed_on);
    handed_on.reset();
    config::LookupMailAuthority(authority, path);
    if (locked) {
      messages::Purgepop(std::move(*locked), config::MailboxAge, config::MailboxRetrievedAge);
    } else {
      messages::Purgepop(path, config::MailboxAge, config::MailboxRetrievedAge);
    }
  });
}

// One folder file of the scan. Each phase is a statement of its own: a failure that a phase
// leaves unhandled is reported, and the file still gets the phases after it. Scanned ahead of
// the report, a phase that would change the mailbox before its turn gives it back instead,
// and the phases after it are left to the report's redo; a phase after a repair whose commit
// waits for the report's turn is done in that turn, with in_turn_authority (the report
// thread's own).
void ScanFolderFile(const config::MailAuthority& authority, const std::string& path,
                    const config::MailAuthority& in_turn_authority) {
  const bool purge = Options.Age != 0 || Options.RetrievedAge > 0;
  // The check decides for every phase: a missing or empty file gets none. When the purge
  // comes right after the check, the check hands the locked mailbox on to it rather than
  // unlock it for the purge to lock it again.
  housekeeping::Checked check;
  Guard(kPlaceFolderCheck,
        [&] { check = housekeeping::Checkpop(path, purge && !Options.FixCorruption); });
  if (TurnMissed()) return;
  if (check.mail) {
    bool repair_waits = false;
    if (Options.FixCorruption) {
      Guard(kPlaceScan,
            [&] { repair_waits = messages::Scanpop(path) && base::ReportHeldBack(); });
      if (TurnMissed()) return;
    }
    if (purge && repair_waits) {
      // The purge reads what the repair leaves, so it follows it into its turn.
      base::DoInTurn(
          [&in_turn_authority, path] { PurgePhase(in_turn_authority, path, std::nullopt); },
          [] {});
    } else if (purge) {
      PurgePhase(authority, path, std::move(check.locked));
      if (TurnMissed()) return;
    }
  }
  if (TurnMissed()) return;
  // Read again, once what the phases above hand on is done: they may have left the file
  // empty.
  if (Options.RemoveEmpty) {
    base::DoInTurn([path] { Guard(kPlaceScanLoop, [&] { EraseIfEmpty(path); }); }, [] {});
  }
  filesys::FlushRunJournal();
}

// One directory of the scan, with authority for the lookups. Scanned ahead of the report,
// its folder files are counted and its mailboxes told apart in the directory's report, a
// mailbox whose turn it missed is done again in its turn by the report (with report_authority,
// the report thread's own), and the scan stops after the mailbox in hand once the report is
// cancelled.
void ScanDirectory(const config::MailAuthority& authority, const std::string& directory,
                   const config::MailAuthority& report_authority) {
  PrintLine("* Scanning " + directory);
  DirectoryReport* report = DirectoryReport::Current();
  filesys::ForEachEntry(directory + "*.FLD", 0, [&](const filesys::DirEntry& entry) {
    const std::string path = directory + entry.name;
    if (report == nullptr) {
      ++FolderFileCount;
      Guard(kPlaceScanLoop, [&] { ScanFolderFile(authority, path, report_authority); });
      return true;
    }
    report->FolderFile();
    report->BeginMailbox();
    Guard(kPlaceScanLoop, [&] { ScanFolderFile(authority, path, report_authority); });
    report->EndMailbox([&report_authority, path] {
      Guard(kPlaceScanLoop, [&] { ScanFolderFile(report_authority, path, report_authority); });
    });
    return !report->Cancelled();
  });
  // After the last of the directory's mailboxes is done.
  if (!Options.RemoveIndex) {
    base::DoInTurn(
        [directory] { Guard(kPlaceSweeps, [&] { housekeeping::StrandedIndexCheck(directory); }); },
        [] {});
  }
}

// How many directories the scan takes at once: BOXMEND_AHEAD, but one after the other where
// there is nothing to gain (a single directory) and where a key may come for a mailbox's /F
// scan (Escape aborts the scan of the mailbox on the screen, so no scan may run ahead of it).
std::size_t DirectoriesAtOnce() {
  const std::size_t ahead = static_cast<std::size_t>(AheadSetting().value_or(1));
  if (ahead <= 1 || config::MailboxDirs.size() <= 1) return 1;
  if (Options.FixCorruption && base::KeysMayCome()) return 1;
  return std::min(ahead, config::MailboxDirs.size());
}

void ScanDirectories(const config::MailAuthority& authority) {
  const std::size_t threads = DirectoriesAtOnce();
  // Each thread reads the mail authority file through a handle of its own; where one cannot
  // be had the directories are scanned one after the other.
  std::vector<config::MailAuthority> handles;
  if (threads > 1) {
    try {
      for (std::size_t thread = 0; thread < threads; ++thread) {
        handles.push_back(authority.OpenAgain());
      }
    } catch (const base::StepFailure&) {
      handles.clear();
    }
  }
  if (handles.empty()) {
    for (const std::string& directory : config::MailboxDirs) {
      ScanDirectory(authority, directory, authority);
    }
    return;
  }
  const filesys::SharedDirectoryWindows windows(threads);
  ScanAhead(
      config::MailboxDirs.size(), threads,
      [&](std::size_t thread, std::size_t index) {
        ScanDirectory(handles[thread], config::MailboxDirs[index], authority);
      },
      [](std::size_t index) { return filesys::IdentityOf(config::MailboxDirs[index]); },
      FolderFileCount);
}

void ShowSummary() {
  const auto directories = static_cast<long>(config::MailboxDirs.size());
  PrintLine("Found " +
            Choose(FolderFileCount > 0, GroupedNumber(static_cast<std::uint64_t>(FolderFileCount)),
                   "No") +
            " POP3 folder file" + Choose(FolderFileCount != 1, "s", "") + " in" +
            NumberText(directories) + " director" + Choose(directories != 1, "ies", "y") + ".");
}

void StartRun() {
  StartReport();
  Options = RunOptions{};
  ResetInternalErrors();
  FolderFileCount = 0;
  config::ControlFilePath.clear();
  config::MailAuthPath.clear();
  config::MailboxDirs.clear();
  filesys::ReloadDrives();
  filesys::ReloadKeepSettings();
}

RunEnd::Reason Run(std::string_view command_tail, const HostOptions& host,
                   std::optional<RunSummary>& changes) {
  if (FirstHostOption(command_tail).kind == HostOption::Kind::kVersion) {
    ShowVersion();
    return RunEnd::kVersionShown;
  }
  ShowBanner();
  CheckDriveSettings();
  CheckKeepSettings();
  CheckAheadSetting();
  // The keep commands do no maintenance; a '?' anywhere still only shows the help.
  if (const HostOption option = FirstHostOption(command_tail);
      (option.kind == HostOption::Kind::kKept || option.kind == HostOption::Kind::kRestore) &&
      command_tail.find('?') == std::string_view::npos) {
    // A restore changes mailboxes: it is journaled as a run is, and works under the lock a
    // run takes, so that it never meets a run at work on the same store. Where no control
    // file is found there is no store a run could be at work on.
    std::optional<filesys::RunLock> store_lock;
    if (option.kind == HostOption::Kind::kRestore) {
      StartJournal(changes);
      if (!filesys::CurrentDirectory().empty() && config::LocateControlFile()) {
        store_lock.emplace(config::ControlFilePath);
        if (!LockedStore(*store_lock)) return RunEnd::kStoreInUse;
      }
    }
    return RunKeepCommand(option);
  }
  if (filesys::CurrentDirectory().empty()) {
    PrintLine("Error: The working directory " + filesys::HostWorkingDirectory() +
              " is on no DOS drive.");
    PrintLine("       Map a drive that holds it, for example BOXMEND_DRIVE_C=/srv/mavo.");
    return RunEnd::kWorkingDirectoryOffDrives;
  }
  if (!host.error.empty()) {
    PrintLine(host.error);
    return RunEnd::kCommandLineError;
  }
  ParseCommandLine(command_tail);
  StartJournal(changes);
  if (host.preview) StartPreview();
  Essential(kPlaceControlFile, config::FindControlFile);
  // Held to the end of the run. Two runs at once over one store would each take the other's
  // busy files, parked directories and crash marker for leftovers of a crash.
  const filesys::RunLock store_lock(config::ControlFilePath);
  if (!LockedStore(store_lock)) return RunEnd::kStoreInUse;
  ConfirmOptions(command_tail);
  Guard(kPlaceRun, CheckCrashMarker);
  Essential(kPlaceControlFile, config::ReadControlFile);
  ShowActiveOptions();
  CheckWorkingDrive();
  if (Options.Debug) Guard(kPlaceMailAuthority, config::CheckTrailingComments);
  Essential(kPlaceMailboxList, config::BuildMailboxList);
  config::WarnOfUnreachablePaths(config::MailboxDirs, config::PathKind::kDirectory,
                                 config::MailAuthPath);
  CheckKeepPlace();
  housekeeping::ExpireKeptRuns();
  if (Options.RemoveIndex) Guard(kPlaceSweeps, housekeeping::IndexSweep);
  if (!Options.NetworkMode) Guard(kPlaceSweeps, housekeeping::StateSweep);
  // The lookups of the whole scan read the mail authority file; a scan without it would
  // report a store it never looked at.
  std::optional<config::MailAuthority> authority;
  Essential(kPlaceMailAuthority, [&] { authority.emplace(config::MailAuthority::Load()); });
  Guard(kPlaceRun, [&] { ScanDirectories(*authority); });
  if (Options.Compact) Guard(kPlaceCompaction, compaction::CompactDirectories);
  ShowSummary();
  filesys::EraseFile(kCrashMarker);
  return RunEnd::kFinished;
}

}  // namespace

int ExitCodeOf(RunEnd::Reason reason, bool report_written) {
  switch (reason) {
    case RunEnd::kFinished:
    case RunEnd::kVersionShown:
    case RunEnd::kHelpShown:
    case RunEnd::kNoMailAuthLine:
    case RunEnd::kNoMailboxDirectory:
    case RunEnd::kKeptShown:
    case RunEnd::kRestored:
      // A run that otherwise succeeded must not say so when nobody could read what it did.
      return report_written ? 0 : kReportNotWritten;
    case RunEnd::kCommandLineError:
    case RunEnd::kBadDriveSetting:
    case RunEnd::kBadJournalSetting:
    case RunEnd::kBadKeepSetting:
    case RunEnd::kBadAheadSetting:
    case RunEnd::kKeepCommandFailed:
    case RunEnd::kWorkingDirectoryOffDrives:
    case RunEnd::kNoControlFile:
    case RunEnd::kStoreInUse:
    case RunEnd::kEssentialStepFailed:
    case RunEnd::kTooManyInternalErrors:
    case RunEnd::kUnguardedFailure:
    case RunEnd::kPreviewNotSetUp:
      return 1;
    case RunEnd::kMailAuthorityMissing:
    case RunEnd::kNotEnoughSpace:
    case RunEnd::kFloppyDrive:
      return 2;
    case RunEnd::kTooManyDirectories:
    case RunEnd::kInvalidMailboxes:
      return 3;
  }
  return 1;
}

int RunBoxMend(std::string_view command_tail, const HostOptions& host) {
  if (host.journal && host.error.empty()) return SummarizeJournal(host);
  StartRun();
  base::CatchStopSignals();
  filesys::LetWritesFailAtSizeLimit();
  // The program never changes its working directory, so the run asks for it once.
  const filesys::WorkingDirectoryHold working_directory;
  std::optional<RunSummary> changes;
  if (host.summary || host.preview) changes.emplace();
  RunEnd::Reason reason = RunEnd::kFinished;
  try {
    // A failure outside every guarded statement ends the run like the third one would.
    if (!Guard(kPlaceRun, [&] { reason = Run(command_tail, host, changes); })) {
      reason = RunEnd::kUnguardedFailure;
    }
  } catch (const RunEnd& end) {
    reason = end.reason;
  }
  if (EndsWithSummary(reason)) ShowSummary();
  if (changes && HasChanges(reason)) {
    changes->Name(filesys::RunJournalStart(), filesys::PreviewActive());
    ForEachSummaryLine(*changes, [](const std::string& line) { PrintLine(line); });
  }
  filesys::EndRunJournal();
  filesys::EndPreview();
  RestoreKeyboard();
  const int exit_code = ExitCodeOf(reason, !ReportWriteFailed());
  // Nobody may have seen the report: whoever started the run hears of it here.
  if (exit_code == kReportNotWritten) {
    base::SayOnStandardError(base::LinePriority::kError,
                             "the report could not be written to standard output (" +
                                 base::ReportWriteError() + "); the run did its work.");
  }
  return exit_code;
}

}  // namespace boxmend::driver
