#include "messages/byte_search.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace boxmend::messages {

namespace {

// Sixteen or thirty-two bytes compared together (the vector extension of GCC and Clang):
// thirty-two where the processor has such wide registers, sixteen on every other; the
// widest processors take sixty-four at a time with their own instructions. No function
// takes or answers one by value: their passing differs between processors.
using Narrow = unsigned char __attribute__((vector_size(16)));
using Wide = unsigned char __attribute__((vector_size(32)));
// A comparison of blocks: -1 where it holds, 0 elsewhere.
template <class Block>
using MaskOf = decltype(Block{} == Block{});
// Blocks are searched four at a time; each block is read at three offsets, so the last two
// bytes of the text are only read one by one.
constexpr std::size_t kBlocksPerGroup = 4;
constexpr std::size_t kReadAhead = 2;
// Line counts gather in the bytes of a mask, one position of a block each, four a group,
// and are added up before any byte could pass 31: eight of them then stay below 256.
constexpr int kGroupsPerSum = 7;

static_assert(std::endian::native == std::endian::little,
              "the place of a hit is read from its word");

template <class Block>
[[gnu::always_inline]] inline void Load(const unsigned char* at, Block& block) {
  std::memcpy(&block, at, sizeof block);
}

template <class Mask>
[[gnu::always_inline]] inline bool Any(const Mask& mask) {
  std::uint64_t words[sizeof(Mask) / 8];
  std::memcpy(words, &mask, sizeof words);
  std::uint64_t any = 0;
  for (std::uint64_t word : words) any |= word;
  return any != 0;
}

// The place of the first byte set in a mask that has one.
template <class Mask>
[[gnu::always_inline]] inline std::size_t FirstSet(const Mask& mask) {
  std::uint64_t words[sizeof(Mask) / 8];
  std::memcpy(words, &mask, sizeof words);
  std::size_t word = 0;
  while (words[word] == 0) ++word;
  return word * 8 + static_cast<std::size_t>(std::countr_zero(words[word])) / 8;
}

template <class Mask>
[[gnu::always_inline]] inline std::size_t Sum(const Mask& counts) {
  std::uint64_t words[sizeof(Mask) / 8];
  std::memcpy(words, &counts, sizeof words);
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  std::size_t sum = 0;
  for (std::uint64_t word : words) sum += static_cast<std::size_t>(word * kOnes >> 56);
  return sum;
}

// hit: where an LF that "Fr" follows, or a NUL, stands in the block at at; lf: where any
// LF stands.
template <class Block, class Mask = MaskOf<Block>>
[[gnu::always_inline]] inline void LookAt(const unsigned char* at, Mask& hit, Mask& lf) {
  Block bytes[3];
  Load(at, bytes[0]);
  Load(at + 1, bytes[1]);
  Load(at + 2, bytes[2]);
  lf = bytes[0] == '\n';
  hit = (lf & (bytes[1] == 'F') & (bytes[2] == 'r')) | (bytes[0] == 0);
}

// places: a mask of the places of a block from first on.
template <class Block, class Mask = MaskOf<Block>>
[[gnu::always_inline]] inline void PlacesFrom(std::size_t first, Mask& places) {
  Block index;
  for (std::size_t i = 0; i < sizeof(Block); ++i) index[i] = static_cast<unsigned char>(i);
  places = index >= static_cast<unsigned char>(first);
}

bool StandsAt(const unsigned char* text, std::size_t size, std::size_t at) {
  return text[at] == '\0' || (text[at] == '\n' && (at + 1 >= size || text[at + 1] == 'F') &&
                               (at + 2 >= size || text[at + 2] == 'r'));
}

std::size_t LinesIn(const unsigned char* text, std::size_t from, std::size_t to) {
  std::size_t lines = 0;
  for (std::size_t at = from; at < to; ++at) lines += text[at] == '\n';
  return lines;
}

template <class Block>
[[gnu::always_inline]] inline Candidate Search(const unsigned char* text, std::size_t size,
                                               std::size_t from) {
  using Mask = MaskOf<Block>;
  constexpr std::size_t kWidth = sizeof(Block);
  constexpr std::size_t kGroup = kBlocksPerGroup * kWidth;
  std::size_t at = from;
  std::size_t lines = 0;
  while (at + kGroup + kReadAhead <= size) {
    Mask counts{};
    for (int round = 0; round < kGroupsPerSum && at + kGroup + kReadAhead <= size; ++round) {
      // An LF that F follows starts a line in one of sixty-odd of most bodies: only then
      // (or at a NUL) is the group searched again for the r behind it.
      Mask lfs[kBlocksPerGroup];
      Mask near{};
      for (std::size_t b = 0; b < kBlocksPerGroup; ++b) {
        Block bytes;
        Block next;
        Load(text + at + b * kWidth, bytes);
        Load(text + at + b * kWidth + 1, next);
        lfs[b] = bytes == '\n';
        near |= (lfs[b] & (next == 'F')) | (bytes == 0);
      }
      if (Any(near)) {
        for (std::size_t b = 0; b < kBlocksPerGroup; ++b) {
          Mask hit;
          Mask lf;
          LookAt<Block>(text + at + b * kWidth, hit, lf);
          if (Any(hit)) {
            const std::size_t found = at + b * kWidth + FirstSet(hit);
            return {found, lines + Sum(counts) + LinesIn(text, at, found)};
          }
        }
      }
      counts -= lfs[0] + lfs[1] + lfs[2] + lfs[3];
      at += kGroup;
    }
    lines += Sum(counts);
  }
  // Less than a group is left: it goes a block at a time, and what is left after that in
  // one last block that ends where the last byte with two behind it stands and overlaps
  // what was searched, its places before at masked out. A view handed over by the reader
  // ends this way every few kilobytes, so byte by byte this end would cost as much as the
  // blocks before it.
  for (; at + kWidth + kReadAhead <= size; at += kWidth) {
    Mask hit;
    Mask lf;
    LookAt<Block>(text + at, hit, lf);
    if (Any(hit)) {
      const std::size_t found = at + FirstSet(hit);
      return {found, lines + LinesIn(text, at, found)};
    }
    lines += Sum(Mask{} - lf);
  }
  if (size >= kWidth + kReadAhead && at + kReadAhead < size) {
    const std::size_t base = size - kReadAhead - kWidth;
    Mask hit;
    Mask lf;
    LookAt<Block>(text + base, hit, lf);
    Mask ahead;
    PlacesFrom<Block>(at - base, ahead);
    hit &= ahead;
    lf &= ahead;
    if (Any(hit)) {
      const std::size_t found = base + FirstSet(hit);
      return {found, lines + LinesIn(text, at, found)};
    }
    lines += Sum(Mask{} - lf);
    at = size - kReadAhead;
  }
  for (; at < size; ++at) {
    if (StandsAt(text, size, at)) return {at, lines};
    lines += text[at] == '\n';
  }
  return {size, lines};
}

Candidate SearchPortable(const unsigned char* text, std::size_t size, std::size_t from) {
  return Search<Narrow>(text, size, from);
}

#if defined(__x86_64__)
// The same search with the processor's own instructions for the groups, where a test of a
// whole block for any hit is one instruction; what is left is Search's.
[[gnu::target("avx2")]] Candidate SearchWide(const unsigned char* text, std::size_t size,
                                             std::size_t from) {
  constexpr std::size_t kWidth = sizeof(Wide);
  constexpr std::size_t kGroup = kBlocksPerGroup * kWidth;
  const __m256i lf_byte = _mm256_set1_epi8('\n');
  const __m256i f_byte = _mm256_set1_epi8('F');
  const __m256i nul_byte = _mm256_setzero_si256();
  std::size_t at = from;
  std::size_t lines = 0;
  while (at + kGroup + kReadAhead <= size) {
    __m256i counts = _mm256_setzero_si256();
    int round = 0;
    for (; round < kGroupsPerSum && at + kGroup + kReadAhead <= size; ++round) {
      __m256i lfs[kBlocksPerGroup];
      __m256i near = _mm256_setzero_si256();
      for (std::size_t b = 0; b < kBlocksPerGroup; ++b) {
        const auto* block = reinterpret_cast<const __m256i*>(text + at + b * kWidth);
        const auto* next = reinterpret_cast<const __m256i*>(text + at + b * kWidth + 1);
        const __m256i bytes = _mm256_loadu_si256(block);
        lfs[b] = _mm256_cmpeq_epi8(bytes, lf_byte);
        near = _mm256_or_si256(
            near, _mm256_or_si256(
                      _mm256_and_si256(lfs[b], _mm256_cmpeq_epi8(_mm256_loadu_si256(next), f_byte)),
                      _mm256_cmpeq_epi8(bytes, nul_byte)));
      }
      if (!_mm256_testz_si256(near, near)) {
        // An LF that F follows, or a NUL: the group is searched again in full.
        for (std::size_t b = 0; b < kBlocksPerGroup; ++b) {
          MaskOf<Wide> hit;
          MaskOf<Wide> lf;
          LookAt<Wide>(text + at + b * kWidth, hit, lf);
          if (Any(hit)) {
            const std::size_t found = at + b * kWidth + FirstSet(hit);
            const __m256i sums = _mm256_sad_epu8(_mm256_sub_epi8(_mm256_setzero_si256(), counts),
                                                 _mm256_setzero_si256());
            const std::size_t counted = static_cast<std::size_t>(
                _mm256_extract_epi64(sums, 0) + _mm256_extract_epi64(sums, 1) +
                _mm256_extract_epi64(sums, 2) + _mm256_extract_epi64(sums, 3));
            return {found, lines + counted + LinesIn(text, at, found)};
          }
        }
      }
      // Each LF is -1 in its byte: the counts go down by one for each, and are negated once.
      counts = _mm256_add_epi8(counts, _mm256_add_epi8(_mm256_add_epi8(lfs[0], lfs[1]),
                                                       _mm256_add_epi8(lfs[2], lfs[3])));
      at += kGroup;
    }
    const __m256i sums =
        _mm256_sad_epu8(_mm256_sub_epi8(_mm256_setzero_si256(), counts), _mm256_setzero_si256());
    lines += static_cast<std::size_t>(_mm256_extract_epi64(sums, 0) + _mm256_extract_epi64(sums, 1) +
                                      _mm256_extract_epi64(sums, 2) + _mm256_extract_epi64(sums, 3));
  }
  const Candidate rest = Search<Wide>(text, size, at);
  return {rest.at, lines + rest.lines};
}

// The first place of stop (a mask of places in the block at at that hold an LF that F
// follows, or a NUL) where the search ends: a NUL, or an LF with "Fr" behind it, the end of
// the text counting as matching. lines: the LFs before the block; lfs: the block's own.
// Answers size when none of them does.
[[gnu::always_inline]] inline Candidate FirstStop(const unsigned char* text, std::size_t size,
                                                  std::size_t at, std::uint64_t stop,
                                                  std::uint64_t lfs, std::size_t lines) {
  for (; stop != 0; stop &= stop - 1) {
    const auto place = static_cast<unsigned>(std::countr_zero(stop));
    const std::size_t found = at + place;
    if (text[found] == '\0' || found + 2 >= size || text[found + 2] == 'r') {
      const std::uint64_t before = place == 0 ? 0 : lfs & (~std::uint64_t{0} >> (64 - place));
      return {found, lines + static_cast<std::size_t>(std::popcount(before))};
    }
  }
  return {size, 0};
}

// Sixty-four bytes at a time, each compared into a mask of bits: LFs, LFs that F follows and
// NULs come out of one load of each block and the block one byte on; the LFs are counted
// from their mask. The text's end goes under a mask too, so that nothing past it is read.
[[gnu::target("avx512f,avx512bw,popcnt,bmi")]] Candidate SearchWidest(const unsigned char* text,
                                                                      std::size_t size,
                                                                      std::size_t from) {
  constexpr std::size_t kWidth = 64;
  const __m512i lf_byte = _mm512_set1_epi8('\n');
  const __m512i f_byte = _mm512_set1_epi8('F');
  std::size_t at = from;
  std::size_t lines = 0;
  // Two blocks a round, while the byte behind them is in the text.
  while (at + 2 * kWidth + 1 <= size) {
    const __m512i first = _mm512_loadu_si512(text + at);
    const __m512i second = _mm512_loadu_si512(text + at + kWidth);
    const __mmask64 first_lfs = _mm512_cmpeq_epi8_mask(first, lf_byte);
    const __mmask64 second_lfs = _mm512_cmpeq_epi8_mask(second, lf_byte);
    const __mmask64 first_stop =
        _mm512_mask_cmpeq_epi8_mask(first_lfs, _mm512_loadu_si512(text + at + 1), f_byte) |
        _mm512_testn_epi8_mask(first, first);
    const __mmask64 second_stop =
        _mm512_mask_cmpeq_epi8_mask(second_lfs, _mm512_loadu_si512(text + at + kWidth + 1),
                                    f_byte) |
        _mm512_testn_epi8_mask(second, second);
    if ((first_stop | second_stop) != 0) {
      Candidate found = FirstStop(text, size, at, first_stop, first_lfs, lines);
      if (found.at != size) return found;
      const std::size_t after = lines + static_cast<std::size_t>(std::popcount(first_lfs));
      found = FirstStop(text, size, at + kWidth, second_stop, second_lfs, after);
      if (found.at != size) return found;
    }
    lines += static_cast<std::size_t>(std::popcount(first_lfs) + std::popcount(second_lfs));
    at += 2 * kWidth;
  }
  // The rest a block at a time, the last under a mask of what the text holds; a byte past
  // the end behind an LF counts as an F.
  while (at < size) {
    const std::size_t count = std::min(kWidth, size - at);
    const std::size_t count_next = std::min(kWidth, size - at - 1);
    const __mmask64 held = count == kWidth ? ~__mmask64{0} : (__mmask64{1} << count) - 1;
    const __mmask64 held_next =
        count_next == kWidth ? ~__mmask64{0} : (__mmask64{1} << count_next) - 1;
    const __m512i bytes = _mm512_maskz_loadu_epi8(held, text + at);
    const __m512i next = _mm512_maskz_loadu_epi8(held_next, text + at + 1);
    const __mmask64 lfs = _mm512_cmpeq_epi8_mask(bytes, lf_byte);
    const __mmask64 stop = (lfs & (_mm512_cmpeq_epi8_mask(next, f_byte) | ~held_next)) |
                           (_mm512_testn_epi8_mask(bytes, bytes) & held);
    if (stop != 0) {
      const Candidate found = FirstStop(text, size, at, stop, lfs, lines);
      if (found.at != size) return found;
    }
    lines += static_cast<std::size_t>(std::popcount(lfs));
    at += count;
  }
  return {size, lines};
}

// The processor does not change while the program runs.
bool HasWideVectors() {
  static const bool has = __builtin_cpu_supports("avx2") != 0;
  return has;
}

bool HasWidestVectors() {
  static const bool has =
      __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0;
  return has;
}
#endif

}  // namespace

Vectors VectorsAvailable(Vectors wanted) {
#if defined(__x86_64__)
  if (wanted == Vectors::kWidest && HasWidestVectors()) return Vectors::kWidest;
  return wanted != Vectors::kPortable && HasWideVectors() ? Vectors::kWide : Vectors::kPortable;
#else
  (void)wanted;
  return Vectors::kPortable;
#endif
}

Candidate FindSeparatorOrNul(std::string_view text, std::size_t from, Vectors vectors) {
  if (from > text.size()) throw std::out_of_range("separator search starts past its text");
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  switch (VectorsAvailable(vectors)) {
#if defined(__x86_64__)
    case Vectors::kWidest:
      return SearchWidest(data, text.size(), from);
    case Vectors::kWide:
      return SearchWide(data, text.size(), from);
#endif
    default:
      return SearchPortable(data, text.size(), from);
  }
}

Candidate FindSeparatorStart(std::string_view text, std::size_t from, Vectors vectors) {
  Candidate found = FindSeparatorOrNul(text, from, vectors);
  // NULs are passed over: they are no LFs, so the count goes on as it was.
  while (found.at != text.size() && text[found.at] == '\0') {
    const Candidate next = FindSeparatorOrNul(text, found.at + 1, vectors);
    found = {next.at, found.lines + next.lines};
  }
  return found;
}

}  // namespace boxmend::messages

