// Placeholder until this unit is built.
#include "compaction/tree_move.h"

namespace boxmend::compaction {
std::string FirstEntry(std::uint8_t, std::string_view) { return ""; }
void MoveTree(std::string_view, std::string_view, std::string_view) {}
}  // namespace boxmend::compaction
