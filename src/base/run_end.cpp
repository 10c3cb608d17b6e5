/*
 * Prints internal errors and keeps their count. The count is one for the whole process, the tally
 * pointer one per thread. With a tally set, an error is printed and handed on uncounted; without
 * one it is counted at once and may throw RunEnd.
 */
#include "base/run_end.h"

#include <string>
#include <utility>

#include "base/console.h"

namespace boxmend::base {
namespace {
int internal_error_count = 0;
thread_local ErrorTally* error_tally = nullptr;

// What the debug line names: the host call and path where the host side is known, the DOS
// service and path otherwise.
std::string FailedCall(const StepFailure& failure) {
  // OutOfMemory leaves call and path empty, so without this case the debug line would name a lone
  // blank.
  if (failure.dos_error == kDosOutOfMemory && failure.call.empty()) return "out of memory";
  if (!failure.host_call.empty()) return failure.host_call + " " + failure.host_path;
  return failure.call + " " + failure.path;
}
}  // namespace

// The base class is built first, so its message reads call_name and dos_path before the members
// move them away.
StepFailure::StepFailure(std::string call_name, std::string dos_path, int error, std::string why)
    : std::runtime_error(call_name + " " + dos_path + ": DOS error " + std::to_string(error)),
      call(std::move(call_name)),
      path(std::move(dos_path)),
      dos_error(error),
      refusal(std::move(why)) {}

StepFailure OutOfMemory() {
  return StepFailure({}, {}, kDosOutOfMemory);
}

void ReportInternalError(const StepFailure& failure, int place) {
  PrintLine("Internal Error" + NumberText(failure.dos_error) + " at" + NumberText(place) +
            " PLEASE REPORT!");
  DebugLine(FailedCall(failure));
  if (error_tally != nullptr) {
    error_tally->Reported();
    return;
  }
  if (CountInternalError()) throw RunEnd{RunEnd::kTooManyInternalErrors};
}

bool CountInternalError() {
  ++internal_error_count;
  // Counts 1 and 2 pass; from 3 on the answer is true.
  if (internal_error_count <= 2) return false;
  PrintLine("Too many internal errors! PLEASE REPORT!");
  return true;
}

void SetErrorTally(ErrorTally* tally) { error_tally = tally; }

void InternalErrorSettled() {
  if (error_tally != nullptr) error_tally->Settled();
}

int InternalErrorCount() {
  return internal_error_count;
}

void ResetInternalErrors() {
  internal_error_count = 0;
}

}  // namespace boxmend::base
