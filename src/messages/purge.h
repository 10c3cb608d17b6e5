// The purge of old, retrieved and deleted messages from one mailbox.
#pragma once

#include <cstdint>
#include <string_view>

namespace boxmend::messages {

// True when text holds the marker ("|d|" or "|r|", either case) between its first "[" and
// its first "]".
bool HasMarker(std::string_view text, std::string_view marker);

// Rewrites the mailbox without its deleted, expired retrieved and expired messages (age and
// retrieved_age in days; below 1 turns that kind of expiry off), through NAME.BSY and a copy
// in NAME.BAK that is flushed to the disk and put in place as NAME.FLD before NAME.BSY goes.
// True when a message was dropped and the copy is now the mailbox (the caller erases the
// index). False otherwise, with the whole mailbox kept: refused (missing, floppy drive, no
// room, lock refused: a console line except for a missing file), nothing to drop, or a
// failure while copying (reported as an internal error; the copy is erased). The mailbox is
// then NAME.FLD again, or stays NAME.BSY (beside the copy as NAME.BAK when the busy file
// could not be erased) for the next run's state sweep. Messages that cannot be judged (no
// readable date, a header too large to hold, a line with bare CRs) are kept.
bool Purgepop(std::string_view folder_path, std::int16_t age, std::int16_t retrieved_age);

}  // namespace boxmend::messages
