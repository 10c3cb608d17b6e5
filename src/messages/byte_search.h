// The search for separators over mailbox bodies, a block of bytes at a time: only the few
// places where a separator may start, or a NUL stands, are handed back to be read.
#pragma once

#include <cstddef>
#include <string_view>

namespace boxmend::messages {

// What a search found: at, the first place at or after from where its bytes stand, or
// text.size() when there is none; lines, the LFs of text in [from, at). Bytes that would
// stand past the end of text count as matching, so a caller that checks each place in full
// never misses a separator that the end cuts short.
struct Candidate {
  std::size_t at = 0;
  std::size_t lines = 0;
};

// The processor's widest vectors where it has them (64 bytes), at most 32 bytes where it
// has those, or the portable form: the same answers; the tests compare them.
enum class Vectors { kWidest, kWide, kPortable };
// The widest form of vectors up to wanted that the processor has.
Vectors VectorsAvailable(Vectors wanted);

// Where a separator may start: the first LF that "Fr" follows; the LFs before it counted.
// Throws std::out_of_range when from is past the end of text.
Candidate FindSeparatorStart(std::string_view text, std::size_t from,
                             Vectors vectors = Vectors::kWidest);
// The same search that also stops at the first NUL, whichever comes first (text[at] tells
// which): a caller that must find the NULs of what it passes over finds them on the same
// pass over the bytes.
Candidate FindSeparatorOrNul(std::string_view text, std::size_t from,
                             Vectors vectors = Vectors::kWidest);

}  // namespace boxmend::messages
