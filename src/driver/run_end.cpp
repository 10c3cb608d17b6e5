/*
 * Reports internal errors and counts them in one process-wide counter that decides when to throw.
 */
#include "driver/run_end.h"

#include <string>

#include "driver/console.h"

namespace boxmend::driver {
namespace {
int internal_error_count = 0;
}

void InternalError(int error_number, int place) {
  PrintLine("Internal Error" + NumberText(error_number) + " at" + NumberText(place) +
            " PLEASE REPORT!");
  ++internal_error_count;
  // The throw leaves the count as it is: until ResetInternalErrors, a fourth call throws again.
  if (internal_error_count > 2) {
    PrintLine("Too many internal errors! PLEASE REPORT!");
    throw RunEnd{1, true};
  }
}

int InternalErrorCount() { return internal_error_count; }

void ResetInternalErrors() { internal_error_count = 0; }

}  // namespace boxmend::driver
