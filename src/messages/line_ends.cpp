/*
 * Hops from NUL to NUL with memchr and hands each one's offset to the callback, which does the
 * blanking.
 */
#include "messages/line_ends.h"

#include <cstring>

namespace boxmend::messages {

void BlankNulsIn(std::string_view lines, std::size_t place, std::size_t size,
                 BlankNulAt blank_nul) {
  const char* text = lines.data();
  for (std::size_t at = place; at < place + size; ++at) {
    const void* nul = std::memchr(text + at, '\0', place + size - at);
    if (nul == nullptr) return;
    // Counted from the start of lines, not from place; the loop's ++at then steps past this NUL.
    at = static_cast<std::size_t>(static_cast<const char*>(nul) - text);
    blank_nul(at);
  }
}

}  // namespace boxmend::messages
