/*
 * Builds one console line from a file name and a failure's refusal text.
 */
#include "housekeeping/refused_file.h"

#include <string>

#include "base/console.h"

namespace boxmend::housekeeping {

void ReportRefusedFile(std::string_view name, const base::StepFailure& failure) {
  // Without this return, a failure with no refusal text would print a line giving no reason.
  if (failure.refusal.empty()) return;
  base::PrintLine("  + Error: " + std::string(name) + " " + failure.refusal +
                    "; left as it is.");
}

}  // namespace boxmend::housekeeping
