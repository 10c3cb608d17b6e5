#include "housekeeping/refused_file.h"

#include <string>

#include "driver/console.h"

namespace boxmend::housekeeping {

void ReportRefusedFile(std::string_view name, const filesys::DosFailure& failure) {
  if (failure.refusal.empty()) return;
  driver::PrintLine("  + Error: " + std::string(name) + " " + failure.refusal +
                    "; left as it is.");
}

}  // namespace boxmend::housekeeping
