// The purge of old, retrieved and deleted messages from one mailbox.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "messages/mailbox_rewrite.h"

namespace boxmend::messages {

// True when text holds the marker ("|d|" or "|r|", either case) between its first "[" and
// its first "]".
bool HasMarker(std::string_view text, std::string_view marker);

// Rewrites the mailbox without its deleted, expired retrieved and expired messages (age and
// retrieved_age in days; below 1 turns that kind of expiry off) by the rewrite protocol of
// mailbox_rewrite.h, which says every outcome. True when a message was dropped and the copy
// is now the mailbox (the caller erases the index). False otherwise, with the whole mailbox
// kept: refused (missing, read-only, floppy drive, no room, lock refused: a console line
// except for a missing file), nothing to drop, or the rewrite abandoned. Messages that
// cannot be judged (no readable date, a header too large to hold, a line with bare CRs) are
// kept.
// With locked, the folder file check handed its lock on: the mailbox is NAME.BSY already.
bool Purgepop(std::string_view folder_path, std::int16_t age, std::int16_t retrieved_age,
              std::optional<HandedOnLock> locked = std::nullopt);

}  // namespace boxmend::messages
