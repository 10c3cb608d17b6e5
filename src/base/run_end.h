// The ends of a run and the guard of its steps. Whatever ends the run early throws RunEnd
// with the reason; the entry catches it, so open files are closed and the terminal is
// restored on the way out, and answers the exit code of the reason. A step that fails where
// nobody expected it to (a StepFailure, or out of memory) is turned by Guard into the
// internal-error report of its place, and the run goes on after it.
#pragma once

#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

namespace boxmend::base {

struct RunEnd {
  enum Reason {
    kFinished,                   // the run did all it was asked to
    kVersionShown,               // --version
    kHelpShown,                  // /? or --help
    kCommandLineError,           // a switch or age that cannot be used
    kBadDriveSetting,            // a drive or free-space variable that cannot be used
    kBadJournalSetting,          // BOXMEND_JOURNAL names a file that cannot be the journal
    kBadKeepSetting,             // a keep variable that cannot be used, or keeping in the store
    kBadAheadSetting,            // BOXMEND_AHEAD is not a number of directories
    kKeptShown,                  // --kept listed the kept runs
    kRestored,                   // --restore restored all it was asked to
    kKeepCommandFailed,          // --kept or --restore could not do all it was asked to
    kWorkingDirectoryOffDrives,  // the working directory is on no mapped drive
    kNoControlFile,              // MAVO.CTL is nowhere
    kStoreInUse,                 // another run holds the store's lock
    kNoMailAuthLine,             // the control file names no mail authority file
    kMailAuthorityMissing,       // the mail authority file it names is not there
    kNotEnoughSpace,             // too little room on the working drive
    kFloppyDrive,                // the working drive is a floppy drive
    kTooManyDirectories,         // more mailbox directories than the list holds
    kInvalidMailboxes,           // the mail authority file names mailboxes that cannot be used
    kNoMailboxDirectory,         // the mail authority file gives no mailbox directory
    kEssentialStepFailed,        // a step the rest of the run cannot do without failed
    kTooManyInternalErrors,      // the third internal error
    kUnguardedFailure,           // a failure outside every guarded step
    kPreviewNotSetUp,            // --preview, and its view of the store cannot be made
  };
  Reason reason;
};

// DOS error codes: what the file layer answers and what the internal-error line numbers.
enum DosError : int {
  kDosOk = 0,
  kDosFileNotFound = 2,
  kDosPathNotFound = 3,
  kDosTooManyOpenFiles = 4,
  kDosAccessDenied = 5,
  kDosInvalidHandle = 6,
  kDosOutOfMemory = 8,
  kDosInvalidDrive = 15,
  kDosNotSameDevice = 17,
  kDosWriteFault = 29,
  kDosReadFault = 30,
  kDosSharingViolation = 32,
  kDosDiskFull = 39,
  kDosFileExists = 80,
  kDosCannotMake = 82,
};

// A service that failed where the caller did not expect it to. The file layer throws it (as
// filesys::DosFailure) and fills in the host side it alone knows.
struct StepFailure : std::runtime_error {
  // call: the service ("open", "read", ...); path: the DOS path; dos_error: as above.
  StepFailure(std::string call, std::string path, int dos_error, std::string refusal = {});
  std::string call;
  std::string path;
  int dos_error;
  // Set when a rule of the file layer refused a file that the host would have let it use:
  // why, in words for the report ("is a link out of its drive"); empty otherwise.
  std::string refusal;
  // The host call that failed ("pread", "fsync", ...) and the host path it was given; empty
  // where the failure was found above the host (a short read) or the path was never known.
  std::string host_call;
  std::string host_path;
};

// Prints "Internal Error" + number text of failure.dos_error + " at" + number text of place +
// " PLEASE REPORT!", in debug mode followed by the line naming what failed (the host call and
// host path), and counts it. The third one prints "Too many internal errors! PLEASE REPORT!"
// and throws RunEnd{kTooManyInternalErrors}; the crash marker stays behind.
// A thread that works ahead of the report (its lines go to a sink, console.h) does not count
// its errors: it tells its tally (SetErrorTally), and they are counted in the report's order
// by the thread that prints the report, when their lines come (CountInternalError).
void ReportInternalError(const StepFailure& failure, int place);

// Where a thread that works ahead of the report tells of its internal errors: Reported right
// after an error's lines, Settled once the failing step's own way back (Guard's after) is
// done. Where the error proves to be the third, the run ends at that point, as it would have
// on one thread; nothing the thread did after it counts.
class ErrorTally {
 public:
  virtual ~ErrorTally() = default;
  virtual void Reported() = 0;
  virtual void Settled() = 0;
};
// Sets the calling thread's tally; nullptr: its errors are counted at once again.
void SetErrorTally(ErrorTally* tally);
// For Guard: the failing step's way back is done (tells the calling thread's tally).
void InternalErrorSettled();
// Counts an internal error whose lines were printed just before (a tally's Reported, come to
// its turn). The third prints "Too many internal errors! PLEASE REPORT!" and answers true:
// the caller ends the run once the step's way back is done (the tally's Settled).
bool CountInternalError();

// What failed in a step that ran out of memory.
StepFailure OutOfMemory();

// Runs step. When it lets out a StepFailure or runs out of memory, the failure is reported
// for place: first before(failure) prints the place's own lines and puts back what must go
// back ahead of the report, then ReportInternalError, then after() puts back the rest, also
// when the report ends the run. True when the step ran through.
template <typename Step>
bool Guard(int place, Step&& step, const std::function<void(const StepFailure&)>& before = {},
           const std::function<void()>& after = {}) {
  std::optional<StepFailure> failure;
  try {
    step();
    return true;
  } catch (const StepFailure& caught) {
    failure = caught;
  } catch (const std::bad_alloc&) {
    failure = OutOfMemory();
  }
  if (before) before(*failure);
  try {
    ReportInternalError(*failure, place);
  } catch (const RunEnd&) {
    if (after) after();
    throw;
  }
  if (after) after();
  InternalErrorSettled();
  return false;
}

// How many internal errors were reported in this run.
int InternalErrorCount();

// Starts a new run (tests run several in one process).
void ResetInternalErrors();

}  // namespace boxmend::base

namespace boxmend::base {

// The places that the internal-error line names: where the run caught the failure.
enum ErrorPlace : int {
  kPlaceRun = 100,
  kPlaceScanLoop = 120,
  kPlaceControlFile = 210,
  kPlaceMailboxList = 220,
  kPlaceMailAuthority = 230,
  kPlaceFileServices = 300,
  kPlaceSweeps = 410,
  kPlaceFolderCheck = 420,
  kPlaceMerge = 430,
  kPlaceRestore = 440,
  kPlacePurge = 530,
  kPlaceScan = 540,
  kPlaceCompaction = 610,
};

}  // namespace boxmend::base
