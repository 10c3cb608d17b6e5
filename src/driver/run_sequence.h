// The run from start to end. Top floor: it includes the phases; no phase includes it.
#pragma once

#include <string_view>

namespace boxmend::driver {

// Runs BoxMend once with the DOS command tail and answers the exit code.
int RunBoxMend(std::string_view command_tail);

// Program-wide counts of the run.
extern long FolderFileCount;

}  // namespace boxmend::driver
