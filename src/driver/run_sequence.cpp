#include "driver/run_sequence.h"

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "compaction/compaction.h"
#include "config/control_file.h"
#include "config/mail_authority.h"
#include "config/mailbox_list.h"
#include "driver/command_line.h"
#include "driver/console.h"
#include "driver/keyboard.h"
#include "driver/run_end.h"
#include "driver/run_options.h"
#include "filesys/change_journal.h"
#include "filesys/directory_search.h"
#include "filesys/dos_failure.h"
#include "filesys/dos_file.h"
#include "filesys/drives.h"
#include "filesys/file_info.h"
#include "filesys/mailbox_state.h"
#include "filesys/removal.h"
#include "housekeeping/folder_check.h"
#include "housekeeping/sweeps.h"
#include "messages/corruption_scan.h"
#include "messages/purge.h"

namespace boxmend::driver {

long FolderFileCount = 0;

namespace {

constexpr const char* kCrashMarker = "BOXMEND.TMP";
constexpr std::uint64_t kLeastWorkingSpace = 1048576;
constexpr int kDosOutOfMemory = 8;
// The run did its work but its report could not be written in full.
constexpr int kReportNotWritten = 4;

// Runs one statement of the run; a failure it does not handle itself is reported and the
// run goes on with the next statement.
template <typename Statement>
void Guarded(int place, Statement statement) {
  try {
    statement();
  } catch (const filesys::DosFailure& failure) {
    InternalError(failure.dos_error, place);
  } catch (const std::bad_alloc&) {
    InternalError(kDosOutOfMemory, place);
  }
}

// Runs a step that the rest of the run cannot do without (reading the configuration): a
// failure is reported like any other and then ends the run, since every later phase would
// work from a missing or partial mailbox list.
template <typename Statement>
void Essential(int place, Statement statement) {
  bool failed = false;
  Guarded(place, [&] {
    failed = true;
    statement();
    failed = false;
  });
  if (failed) {
    PrintLine("* Unable to go on without it; the run ends here.");
    throw RunEnd{1, true};
  }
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
  if (!problems.empty()) throw RunEnd{1};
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
      throw RunEnd{2};
    }
  } else {
    PrintLine("ERROR: We appear to be running on a floppy drive. This program needs to");
    PrintLine("       create temporary files which may be over 1 megabyte in size.");
    PrintLine("       Please run this program from a hard drive.");
    throw RunEnd{2};
  }
}

// One folder file of the scan. Each phase is a statement of its own: a failure that a phase
// leaves unhandled is reported, and the file still gets the phases after it.
void ScanFolderFile(const config::MailAuthority& authority, const std::string& path) {
  const std::string index_path = filesys::Companion(path, "IDX");
  if (filesys::FileInfo(path) && filesys::InfoSize() > 0) {
    Guarded(kPlaceFolderCheck, [&] { housekeeping::Checkpop(path); });
    if (Options.FixCorruption) {
      Guarded(kPlaceScan, [&] {
        if (messages::Scanpop(path)) filesys::EraseFile(index_path);
      });
    }
    if (Options.Age != 0 || Options.RetrievedAge > 0) {
      Guarded(kPlacePurge, [&] {
        config::LookupMailAuthority(authority, path);
        if (messages::Purgepop(path, config::MailboxAge, config::MailboxRetrievedAge)) {
          filesys::EraseFile(index_path);
        }
      });
    }
  }
  // Looked at again: the phases above may have left the file empty.
  if (Options.RemoveEmpty && filesys::FileInfo(path) && filesys::InfoSize() == 0) {
    if (!filesys::EraseFile(path)) PrintLine("   - Warning: unable to erase " + path);
    filesys::EraseFile(index_path);
  }
  filesys::FlushRunJournal();
}

void ScanDirectories(const config::MailAuthority& authority) {
  for (const std::string& directory : config::MailboxDirs) {
    PrintLine("* Scanning " + directory);
    for (const filesys::DirEntry& entry : filesys::DirectorySearch(directory + "*.FLD", 0)) {
      ++FolderFileCount;
      const std::string path = directory + entry.name;
      Guarded(kPlaceScanLoop, [&] { ScanFolderFile(authority, path); });
    }
    if (!Options.RemoveIndex) {
      Guarded(kPlaceSweeps, [&] { housekeeping::StrandedIndexCheck(directory); });
    }
  }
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
}

int Run(std::string_view command_tail) {
  if (FirstHostOption(command_tail).kind == HostOption::Kind::kVersion) {
    ShowVersion();
    return 0;
  }
  ShowBanner();
  CheckDriveSettings();
  if (filesys::CurrentDirectory().empty()) {
    PrintLine("Error: The working directory " + filesys::HostWorkingDirectory() +
              " is on no DOS drive.");
    PrintLine("       Map a drive that holds it, for example BOXMEND_DRIVE_C=/srv/mavo.");
    return 1;
  }
  ParseCommandLine(command_tail);
  Essential(kPlaceControlFile, config::FindControlFile);
  ConfirmOptions(command_tail);
  Guarded(kPlaceRun, CheckCrashMarker);
  Essential(kPlaceControlFile, config::ReadControlFile);
  ShowActiveOptions();
  CheckWorkingDrive();
  if (Options.Debug) Guarded(kPlaceMailAuthority, config::CheckTrailingComments);
  Essential(kPlaceMailboxList, config::BuildMailboxList);
  if (Options.RemoveIndex) Guarded(kPlaceSweeps, housekeeping::IndexSweep);
  if (!Options.NetworkMode) Guarded(kPlaceSweeps, housekeeping::StateSweep);
  // The lookups of the whole scan read the mail authority file; a scan without it would
  // report a store it never looked at.
  std::optional<config::MailAuthority> authority;
  Essential(kPlaceMailAuthority, [&] { authority.emplace(config::MailAuthority::Load()); });
  Guarded(kPlaceRun, [&] { ScanDirectories(*authority); });
  if (Options.Compact) Guarded(kPlaceCompaction, compaction::CompactDirectories);
  ShowSummary();
  filesys::EraseFile(kCrashMarker);
  return 0;
}

// A failure outside every guarded statement ends the run like the third one would, with
// the summary as its last line.
int EndOnFailure(int dos_error) {
  try {
    InternalError(dos_error, kPlaceRun);
  } catch (const RunEnd& end) {
    ShowSummary();
    return end.exit_code;
  }
  ShowSummary();
  return 1;
}

}  // namespace

int RunBoxMend(std::string_view command_tail) {
  StartRun();
  filesys::LetWritesFailAtSizeLimit();
  // The program never changes its working directory, so the run asks for it once.
  const filesys::WorkingDirectoryHold working_directory;
  filesys::StartRunJournal();
  int exit_code = 0;
  try {
    exit_code = Run(command_tail);
  } catch (const RunEnd& end) {
    if (end.summary) ShowSummary();
    exit_code = end.exit_code;
  } catch (const filesys::DosFailure& failure) {
    exit_code = EndOnFailure(failure.dos_error);
  } catch (const std::bad_alloc&) {
    exit_code = EndOnFailure(kDosOutOfMemory);
  }
  filesys::EndRunJournal();
  RestoreKeyboard();
  // A failed run keeps its own code; a run that otherwise succeeded must not say so when
  // nobody could read what it did.
  if (exit_code == 0 && ReportWriteFailed()) exit_code = kReportNotWritten;
  return exit_code;
}

}  // namespace boxmend::driver
