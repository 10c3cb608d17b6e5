// The ends of the lines of a run, asked line after line through a header, sixty-four bytes
// at a time with the widest vectors the processor has.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "messages/byte_search.h"
#include "messages/header_rules.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace boxmend::messages {

// The NULs of size bytes of lines from place on go to blank_nul, each in turn: of a block
// that holds one, which hardly any does, or of a line near the end of a run.
void BlankNulsIn(std::string_view lines, std::size_t place, std::size_t size,
                 BlankNulAt blank_nul);

// The masks of 64 bytes at a time: a bit for each LF, and whether any of them is a NUL. The
// vectors every x86-64 has (a byte loop elsewhere); the others only where the processor has
// them, and in code built for them (see LineEnds).
struct PortableMasks {
  static std::uint64_t LfsAt(const char* bytes, bool& nul) {
#if defined(__x86_64__)
    const __m128i lf = _mm_set1_epi8('\n');
    std::uint64_t lfs = 0;
    __m128i least = _mm_set1_epi8(-1);  // the least of the bytes at each place of a part
    for (int part = 0; part < 4; ++part) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * part));
      lfs |= static_cast<std::uint64_t>(
                 static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, lf))))
             << (16 * part);
      least = _mm_min_epu8(least, chunk);
    }
    nul = _mm_movemask_epi8(_mm_cmpeq_epi8(least, _mm_setzero_si128())) != 0;
    return lfs;
#else
    std::uint64_t lfs = 0;
    nul = false;
    for (int at = 0; at < 64; ++at) {
      lfs |= static_cast<std::uint64_t>(bytes[at] == '\n') << at;
      nul = nul || bytes[at] == '\0';
    }
    return lfs;
#endif
  }
};

#if defined(__x86_64__)
// Two compares of 32 bytes.
struct WideMasks {
  [[gnu::target("avx2")]] static std::uint64_t LfsAt(const char* bytes, bool& nul) {
    const __m256i lf = _mm256_set1_epi8('\n');
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 32));
    const __m256i least = _mm256_min_epu8(low, high);
    nul = _mm256_movemask_epi8(_mm256_cmpeq_epi8(least, _mm256_setzero_si256())) != 0;
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, lf))) |
           static_cast<std::uint64_t>(
               static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, lf))))
               << 32;
  }
};

// One compare of 64 bytes.
struct WidestMasks {
  [[gnu::target("avx512f,avx512bw")]] static std::uint64_t LfsAt(const char* bytes, bool& nul) {
    const __m512i block = _mm512_loadu_si512(bytes);
    nul = _mm512_testn_epi8_mask(block, block) != 0;
    return _mm512_cmpeq_epi8_mask(block, _mm512_set1_epi8('\n'));
  }
};
#else
using WideMasks = PortableMasks;
using WidestMasks = PortableMasks;
#endif

// Header lines are short, and a call to memchr for each, or a loop whose length goes by the
// line's, costs a mispredicted branch on nearly every line: the places of the LFs are taken
// a block at a time with Masks, and each end is then the next of them. The NULs of the bytes
// read go to blank_nul on the same pass. The masks of the wider forms are inlined only
// into code built for their vectors: a caller of those is built so (a function of its own
// with the target's attribute) and chooses the form once for many lines.
template <class Masks>
class LineEnds {
 public:
  // lines: whole lines, each ending in LF, whose NULs may still stand.
  LineEnds(std::string_view lines, BlankNulAt blank_nul) : lines_(lines), blank_nul_(blank_nul) {}

  // Where the line that starts at at ends (behind its LF); no NUL is left in the line.
  [[gnu::always_inline]] std::size_t From(std::size_t at) {
    if (at != next_) Restart(at);
    while (lfs_ == 0) {
      if (base_ + 2 * kBlock > lines_.size()) return Slowly(at);
      base_ += kBlock;
      lfs_ = LfsAt(base_);
    }
    next_ = base_ + static_cast<std::size_t>(std::countr_zero(lfs_)) + 1;
    lfs_ &= lfs_ - 1;
    return next_;
  }

 private:
  static constexpr std::size_t kBlock = 64;

  std::size_t Slowly(std::size_t at) {
    next_ = std::string_view::npos;
    const std::size_t end = lines_.find('\n', at) + 1;
    BlankNulsIn(lines_, at, end - at, blank_nul_);
    return end;
  }

  [[gnu::always_inline]] void Restart(std::size_t at) {
    base_ = at;
    // Near the end of the run, where a block does not fit, From goes on slowly.
    lfs_ = at + kBlock <= lines_.size() ? LfsAt(at) : 0;
    if (at + kBlock > lines_.size()) base_ = lines_.size();
  }

  // A bit for each LF among the 64 bytes from place on; their NULs are made blanks.
  [[gnu::always_inline]] std::uint64_t LfsAt(std::size_t place) const {
    bool nul = false;
    const std::uint64_t lfs = Masks::LfsAt(lines_.data() + place, nul);
    if (nul) BlankNulsIn(lines_, place, kBlock, blank_nul_);
    return lfs;
  }

  std::string_view lines_;
  BlankNulAt blank_nul_;
  std::size_t base_ = 0;   // the place of the first byte that lfs_ tells of
  std::uint64_t lfs_ = 0;  // the LFs from base_ on not yet handed out, a bit for each
  std::size_t next_ = std::string_view::npos;  // where the line behind the last end starts
};

}  // namespace boxmend::messages
