// Placeholder until this unit is built.
#include "driver/command_line.h"

namespace boxmend::driver {
void ShowBanner() {}
void ShowHelp() {}
void ParseCommandLine(std::string_view) {}
void ConfirmOptions(std::string_view) {}
void ShowActiveOptions() {}
}  // namespace boxmend::driver
