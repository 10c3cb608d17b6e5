// The purge of old, retrieved and deleted messages from one mailbox.
#pragma once

#include <cstdint>
#include <string_view>

namespace boxmend::messages {

// True when text holds the marker ("|d|" or "|r|", either case) between its first "[" and
// its first "]".
bool HasMarker(std::string_view text, std::string_view marker);

// Rewrites the mailbox without its deleted, expired retrieved and expired messages. True
// when a message was dropped and the busy file was erased (the caller erases the index).
bool Purgepop(std::string_view folder_path, std::int16_t age, std::int16_t retrieved_age);

}  // namespace boxmend::messages
