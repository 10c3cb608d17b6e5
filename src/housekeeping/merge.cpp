// Placeholder until this unit is built.
#include "housekeeping/merge.h"

namespace boxmend::housekeeping {
bool MergeDuplicate(std::string_view, std::string_view) { return false; }
}  // namespace boxmend::housekeeping
