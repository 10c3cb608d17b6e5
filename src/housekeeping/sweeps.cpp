// Placeholder until this unit is built.
#include "housekeeping/sweeps.h"

namespace boxmend::housekeeping {
void IndexSweep() {}
void StateSweep() {}
void StrandedIndexCheck(std::string_view) {}
}  // namespace boxmend::housekeeping
