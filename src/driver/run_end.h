// The ends of a run. Whatever ends the run early throws RunEnd; the entry catches it, so
// open files are closed and the terminal is restored on the way out.
#pragma once

namespace boxmend::driver {

struct RunEnd {
  int exit_code;
  // Ended by failures: the run still closes with its summary of what it found.
  bool summary = false;
};

// Prints "Internal Error" + number text of error_number + " at" + number text of place +
// " PLEASE REPORT!" and counts it. The third one prints "Too many internal errors! PLEASE
// REPORT!" and throws RunEnd{1} with the summary; the crash marker stays behind.
void InternalError(int error_number, int place);

// How many internal errors were reported in this run.
int InternalErrorCount();

// Starts a new run (tests run several in one process).
void ResetInternalErrors();

}  // namespace boxmend::driver

namespace boxmend::driver {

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
  kPlacePurge = 530,
  kPlaceScan = 540,
  kPlaceCompaction = 610,
};

}  // namespace boxmend::driver
