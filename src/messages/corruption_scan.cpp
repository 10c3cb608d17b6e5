// Placeholder until this unit is built.
#include "messages/corruption_scan.h"

namespace boxmend::messages {
bool Scanpop(std::string_view) { return false; }
}  // namespace boxmend::messages
