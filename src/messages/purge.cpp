// Placeholder until this unit is built.
#include "messages/purge.h"

namespace boxmend::messages {
bool HasMarker(std::string_view, std::string_view) { return false; }
bool Purgepop(std::string_view, std::int16_t, std::int16_t) { return false; }
}  // namespace boxmend::messages
