// Placeholder until this unit is built.
#include "housekeeping/folder_check.h"

namespace boxmend::housekeeping {
void Checkpop(std::string_view) {}
}  // namespace boxmend::housekeeping
