// The purge of old, retrieved and deleted messages from one mailbox.
#pragma once

#include <cstdint>
#include <string_view>

#include "mailbox/locked_mailbox.h"
#include "messages/mailbox_rewrite.h"

namespace boxmend::messages {

// True when text holds the marker ("|d|" or "|r|", either case) between its first "[" and
// its first "]".
bool HasMarker(std::string_view text, std::string_view marker);

// Rewrites the mailbox without its deleted, expired retrieved and expired messages (age and
// retrieved_age in days; below 1 turns that kind of expiry off) by the rewrite protocol of
// mailbox_rewrite.h, which says every outcome. True when a message was dropped and the copy
// is now the mailbox (its index erased). False otherwise, with the whole mailbox kept:
// refused (missing, read-only, floppy drive, no room, lock refused: a console line except
// for a missing file), nothing to drop, or the rewrite abandoned. Messages that cannot be
// judged (no readable date, a header too large to hold, a line with bare CRs) are kept.
bool Purgepop(std::string_view folder_path, std::int16_t age, std::int16_t retrieved_age);
// The same for a mailbox the folder file check handed on locked.
bool Purgepop(mailbox::LockedMailbox locked, std::int16_t age, std::int16_t retrieved_age);

}  // namespace boxmend::messages
