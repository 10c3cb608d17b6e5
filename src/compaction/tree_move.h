// Moves everything a directory holds into another directory of the same drive by renames.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace boxmend::compaction {

// The first name a new search with pattern and mask finds, "." and ".." passed over; empty
// when there is none.
std::string FirstEntry(std::uint8_t mask, std::string_view pattern);

// Moves every entry of source into destination (created when missing), renaming moved
// *.BSY files to unlock_extension, and removes the emptied source.
void MoveTree(std::string_view source, std::string_view destination,
              std::string_view unlock_extension);

}  // namespace boxmend::compaction
