// Placeholder until this unit is built.
#include "compaction/compaction.h"

namespace boxmend::compaction {
bool ServerRunning(std::string_view) { return false; }
std::string TemporaryDirectoryName(std::string_view s) { return std::string(s); }
void UnextendDirectory(std::string_view) {}
void CompactDirectories() {}
}  // namespace boxmend::compaction
