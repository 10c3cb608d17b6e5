#include "messages/header_rules.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/console.h"
#include "base/text_helpers.h"
#include "base/text_value.h"

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#endif

namespace boxmend::messages {
namespace {

constexpr std::size_t kRunLength = 10;

char UpperByte(char c) { return base::UpperAsciiChar(c); }

// UpperByte(a) == UpperByte(b), told for most pairs by their bits alone.
bool SameUpper(char a, char b) {
  return a == b || ((a ^ b) == 0x20 && UpperByte(a) == UpperByte(b));
}

// The first place where the byte first stands with second right behind it; with kOther,
// failing that, the first where it stands with other behind it; npos if none. Asked of
// every Date:, To: and From: line: sixteen places are tested at once where the processor
// has such vectors (every x86-64 has them), for both pairs in the same pass.
template <bool kOther>
std::size_t FindPairOr(std::string_view text, char first, char second, char other) {
  std::size_t at = 0;
  std::size_t other_at = std::string_view::npos;
#if defined(__SSE2__)
  constexpr std::size_t kWidth = 16;
  // Each block is read at its place and one further on, so it needs a byte behind it; the
  // last block ends with the text and tests again places that held no pair of second.
  if (text.size() > kWidth) {
    const __m128i firsts = _mm_set1_epi8(first);
    const __m128i seconds = _mm_set1_epi8(second);
    const __m128i others = _mm_set1_epi8(other);
    const std::size_t last = text.size() - kWidth - 1;
    for (;; at += kWidth) {
      const std::size_t place = std::min(at, last);
      const auto* bytes = reinterpret_cast<const __m128i*>(text.data() + place);
      const __m128i next =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + place + 1));
      const __m128i starts = _mm_cmpeq_epi8(_mm_loadu_si128(bytes), firsts);
      const auto hits = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(starts, _mm_cmpeq_epi8(next, seconds))));
      if (hits != 0) return place + static_cast<std::size_t>(std::countr_zero(hits));
      if (kOther && other_at == std::string_view::npos) {
        const auto other_hits = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(starts, _mm_cmpeq_epi8(next, others))));
        if (other_hits != 0) {
          other_at = place + static_cast<std::size_t>(std::countr_zero(other_hits));
        }
      }
      if (place == last) return other_at;
    }
  }
#endif
  for (; at + 1 < text.size(); ++at) {
    if (text[at] != first) continue;
    if (text[at + 1] == second) return at;
    if (kOther && text[at + 1] == other && other_at == std::string_view::npos) other_at = at;
  }
  return other_at;
}

std::size_t FindPair(std::string_view text, char first, char second) {
  return FindPairOr<false>(text, first, second, second);
}

// Shows a neutered spot: from the match through the next '>', or through the end of the line.
void ShowNeutered(std::string_view line, std::size_t at) {
  std::string_view text = WithoutLineEnd(line);
  std::size_t close = text.find('>', at);
  std::size_t end = close == std::string_view::npos ? text.size() : close + 1;
  base::DebugLine("Neuter: " + std::string(text.substr(at, end - at)));
}

// The first place where needle (upper case) stands in the line, letters matched in any case.
// Every body line is searched, so the line is not copied: anchor is the position in needle
// of a character that is no letter, which a plain byte search finds.
std::size_t FindAnyCase(std::string_view line, std::string_view needle, std::size_t anchor) {
  for (std::size_t at = anchor; (at = line.find(needle[anchor], at)) != std::string_view::npos; ++at) {
    const std::size_t start = at - anchor;
    if (start + needle.size() <= line.size() && StartsWithUpper(line.substr(start), needle)) {
      return start;
    }
  }
  return std::string_view::npos;
}

// Whether some character stands (upper-cased) ten times in a row in the line. Every From:
// line is read and hardly any has such a run: ten positions in a row always take in a
// multiple of nine, so only the runs through those are measured.
bool HasRun(std::string_view line) {
  if (line.size() < kRunLength) return false;
  for (std::size_t at = 0; at < line.size(); at += kRunLength - 1) {
    const char c = line[at];
    // A run of ten holds one of these positions together with the character behind it, so
    // a position whose next character differs need not be measured.
    if (at + 1 < line.size() && !SameUpper(line[at + 1], c)) continue;
    // Each side is walked no further than a run needs, so a long run is no slower.
    std::size_t first = at;
    while (first > 0 && at - first < kRunLength && SameUpper(line[first - 1], c)) --first;
    std::size_t end = at + 1;
    while (end < line.size() && end - first < kRunLength && SameUpper(line[end], c)) ++end;
    if (end - first >= kRunLength) return true;
  }
  return false;
}

// The size of a Date: offset, text starting at its sign, as TextValue reads it, truncated.
// Nearly every offset is a few digits with no fraction behind them, which is read here as
// a whole number; anything else is left to TextValue.
double OffsetValue(std::string_view text) {
  constexpr std::size_t kExactDigits = 15;  // a double holds every such number exactly
  std::int64_t value = 0;
  std::size_t at = 1;
  for (; at < text.size() && at <= kExactDigits && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = value * 10 + (text[at] - '0');
  }
  const bool whole = at == text.size() || (at <= kExactDigits && text[at] != '.');
  if (whole) return static_cast<double>(value);
  return std::fabs(std::trunc(base::TextValue(text)));
}

// Which upper-cased characters stand at least ten times in a row somewhere in the line.
std::array<bool, 256> CharactersInRuns(std::string_view line) {
  std::array<bool, 256> in_run{};
  std::size_t run = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = UpperByte(line[i]);
    run = i > 0 && UpperByte(line[i - 1]) == c ? run + 1 : 1;
    if (run >= kRunLength) in_run[static_cast<unsigned char>(c)] = true;
  }
  return in_run;
}

#if defined(__x86_64__)
// Where the 32 bytes at text hold an F, a <, a colon or a NUL: -1 there, 0 elsewhere. Each
// byte picks an entry of a table by its low four bits, and only these four bytes are equal
// to the entry they pick: every other entry differs from its own index in its low bits, and
// a byte from 128 up picks 0, which only a NUL equals.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i RuleBytesAt(const char* text) {
  const __m256i table = _mm256_setr_epi8(
      0, 0, 3, 2, 5, 4, 'F', 6, 9, 8, ':', 10, '<', 12, 15, 14,
      0, 0, 3, 2, 5, 4, 'F', 6, 9, 8, ':', 10, '<', 12, 15, 14);
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text));
  return _mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, bytes), bytes);
}

[[gnu::target("avx2"), gnu::always_inline]] inline std::uint32_t PlacesOf(__m256i hits) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(hits));
}

// The first F, <, colon or NUL in text's bytes [from, size), or size: one pass over the
// bytes for the four of them, four blocks tested at once.
[[gnu::target("avx2")]] std::size_t FirstRuleByteWide(const char* text, std::size_t from,
                                                      std::size_t size) {
  constexpr std::size_t kWidth = 32;
  std::size_t at = from;
  for (; at + 4 * kWidth <= size; at += 4 * kWidth) {
    const __m256i blocks[4] = {RuleBytesAt(text + at), RuleBytesAt(text + at + kWidth),
                               RuleBytesAt(text + at + 2 * kWidth),
                               RuleBytesAt(text + at + 3 * kWidth)};
    const __m256i any = _mm256_or_si256(_mm256_or_si256(blocks[0], blocks[1]),
                                        _mm256_or_si256(blocks[2], blocks[3]));
    if (_mm256_testz_si256(any, any)) continue;
    for (std::size_t b = 0;; ++b) {
      if (const std::uint32_t hits = PlacesOf(blocks[b])) {
        return at + b * kWidth + static_cast<std::size_t>(std::countr_zero(hits));
      }
    }
  }
  for (; at + kWidth <= size; at += kWidth) {
    if (const std::uint32_t hits = PlacesOf(RuleBytesAt(text + at))) {
      return at + static_cast<std::size_t>(std::countr_zero(hits));
    }
  }
  if (at == size) return size;
  if (size >= kWidth) {
    // The last block ends with the text and overlaps what was searched: its places before at
    // do not count.
    const std::size_t last = size - kWidth;
    const std::uint32_t hits = PlacesOf(RuleBytesAt(text + last)) >> (at - last);
    return hits == 0 ? size : at + static_cast<std::size_t>(std::countr_zero(hits));
  }
  for (; at < size; ++at) {
    if (text[at] == 'F' || text[at] == '<' || text[at] == ':' || text[at] == '\0') return at;
  }
  return size;
}
// RuleBytesAt for 64 bytes, a bit for each place: the same table in each of the four
// lanes that the shuffle picks from. Places where held is clear count as none, and nothing
// is read from them, so the last block of a text may end with it.
[[gnu::target("avx512f,avx512bw"), gnu::always_inline]] inline std::uint64_t RuleBytesIn(
    const char* text, __mmask64 held = ~__mmask64{0}) {
  static constexpr char kTable[64] = {
      0, 0, 3, 2, 5, 4, 'F', 6, 9, 8, ':', 10, '<', 12, 15, 14,
      0, 0, 3, 2, 5, 4, 'F', 6, 9, 8, ':', 10, '<', 12, 15, 14,
      0, 0, 3, 2, 5, 4, 'F', 6, 9, 8, ':', 10, '<', 12, 15, 14,
      0, 0, 3, 2, 5, 4, 'F', 6, 9, 8, ':', 10, '<', 12, 15, 14};
  const __m512i table = _mm512_loadu_si512(kTable);
  const __m512i bytes = _mm512_maskz_loadu_epi8(held, text);
  return _mm512_mask_cmpeq_epi8_mask(held, _mm512_shuffle_epi8(table, bytes), bytes);
}

// FirstRuleByteWide sixty-four bytes a block, four blocks tested at once; the rest a block
// at a time, the last under a mask of what the text holds.
[[gnu::target("avx512f,avx512bw,bmi")]] std::size_t FirstRuleByteWidest(const char* text,
                                                                        std::size_t from,
                                                                        std::size_t size) {
  constexpr std::size_t kWidth = 64;
  std::size_t at = from;
  for (; at + 4 * kWidth <= size; at += 4 * kWidth) {
    const std::uint64_t blocks[4] = {RuleBytesIn(text + at), RuleBytesIn(text + at + kWidth),
                                     RuleBytesIn(text + at + 2 * kWidth),
                                     RuleBytesIn(text + at + 3 * kWidth)};
    if ((blocks[0] | blocks[1] | blocks[2] | blocks[3]) == 0) continue;
    for (std::size_t b = 0;; ++b) {
      if (blocks[b] != 0) {
        return at + b * kWidth + static_cast<std::size_t>(std::countr_zero(blocks[b]));
      }
    }
  }
  for (; at < size; at += kWidth) {
    const std::size_t count = std::min(kWidth, size - at);
    const __mmask64 held = count == kWidth ? ~__mmask64{0} : (__mmask64{1} << count) - 1;
    if (const std::uint64_t hits = RuleBytesIn(text + at, held)) {
      return at + static_cast<std::size_t>(std::countr_zero(hits));
    }
  }
  return size;
}
#endif

}  // namespace

bool NeuterBodyLine(std::string& line) {
  bool changed = false;
  if (std::size_t at = FindAnyCase(line, "<IMG SRC=", 0); at != std::string::npos) {
    line.replace(at + 5, 3, "alt");
    ShowNeutered(line, at);
    changed = true;
  }
  if (std::size_t at = FindAnyCase(line, "FILE://", 4); at != std::string::npos) {
    line[at + 5] = ';';
    ShowNeutered(line, at);
    changed = true;
  }
  return changed;
}

bool NeedsNeutering(std::string_view line) {
  return FindAnyCase(line, "<IMG SRC=", 0) != std::string_view::npos ||
         FindAnyCase(line, "FILE://", 4) != std::string_view::npos;
}

std::size_t PlainBodyLines(std::string_view lines) { return PlainBodyScan(lines).PlainFrom(0); }

PlainBodyScan::PlainBodyScan(std::string_view lines, Vectors vectors, BlankNulAt blank_nul)
    : lines_(lines), form_(VectorsAvailable(vectors)), blank_nul_(blank_nul) {}

std::size_t PlainBodyScan::PlainFrom(std::size_t at) {
  // A line needs a rule where a separator starts it, or where it holds an image tag or a
  // file link; each is found by one byte of it: the F of "From ", the < of "<IMG SRC=", the
  // colon of "FILE://". No pattern holds an LF, so that byte stands in the line it belongs
  // to, and the earliest match names the first line a rule wants. A match found from an
  // earlier place still is the first from any later place before it.
  if (match_ == std::string_view::npos || match_ < at) {
    std::size_t from = at;
    while ((match_ = NextRuleByte(from)) < lines_.size() && !MatchAt(match_)) from = match_ + 1;
  }
  if (match_ >= lines_.size()) return lines_.size() - at;
  // A separator starts its line; any other match is looked for behind it.
  if (match_ == at || lines_[match_ - 1] == '\n') return match_ - at;
  const void* lf = ::memrchr(lines_.data() + at, '\n', match_ - at);
  if (lf == nullptr) return 0;
  return static_cast<std::size_t>(static_cast<const char*>(lf) - lines_.data()) + 1 - at;
}

bool PlainBodyScan::MatchAt(std::size_t at) {
  const char c = lines_[at];
  if (c != 'F' && c != '<' && c != ':') {
    // A NUL, or a blank that was one: it starts nothing.
    if (c == '\0' && blank_nul_ != nullptr) blank_nul_(at);
    return false;
  }
  if (blank_nul_ != nullptr) {
    // The bytes of a match behind its first; those before it were searched already.
    constexpr std::size_t kLongestMatch = 9;  // "<IMG SRC="
#if defined(__SSE2__)
    if (at + 16 <= lines_.size()) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lines_.data() + at));
      const auto nuls = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
      if ((nuls & ((1u << kLongestMatch) - 1)) == 0) return MatchFrom(at);
    }
#endif
    const std::size_t end = std::min(lines_.size(), at + kLongestMatch);
    for (std::size_t place = at + 1; place < end; ++place) {
      if (lines_[place] == '\0') blank_nul_(place);
    }
  }
  return MatchFrom(at);
}

bool PlainBodyScan::MatchFrom(std::size_t at) const {
  switch (lines_[at]) {
    case 'F':
      return (at == 0 || lines_[at - 1] == '\n') && lines_.substr(at).starts_with("From ");
    case '<':
      return StartsWithUpper(lines_.substr(at), "<IMG SRC=");
    default:
      return at >= 4 && StartsWithUpper(lines_.substr(at - 4), "FILE://");
  }
}

std::size_t PlainBodyScan::NextRuleByte(std::size_t from) {
  const std::size_t size = lines_.size();
#if defined(__x86_64__)
  if (form_ == Vectors::kWidest) return FirstRuleByteWidest(lines_.data(), from, size);
  if (form_ == Vectors::kWide) return FirstRuleByteWide(lines_.data(), from, size);
#endif
  // Each byte is searched for anew only once the place where it was found is passed, so
  // that a run of many colons is not searched for an F again at each of them.
  static constexpr char kBytes[] = {'F', '<', ':', '\0'};
  std::size_t first = size;
  const std::size_t bytes = blank_nul_ != nullptr ? std::size(kBytes) : std::size(kBytes) - 1;
  for (std::size_t i = 0; i < bytes; ++i) {
    if (next_[i] == std::string_view::npos || next_[i] < from) {
      const void* found = std::memchr(lines_.data() + from, kBytes[i], size - from);
      next_[i] = found == nullptr ? size
                                  : static_cast<std::size_t>(static_cast<const char*>(found) -
                                                             lines_.data());
    }
    first = std::min(first, next_[i]);
  }
  return first;
}

std::size_t BadDateOffset(std::string_view line) {
  if (!StartsWithUpper(line, "DATE:")) return std::string_view::npos;
  // The first blank before a minus, failing that the first before a plus.
  const std::size_t blank = FindPairOr<true>(line, ' ', '-', '+');
  if (blank == std::string_view::npos) return blank;
  // The offset is read as one number, hhmm; "+05:30" reads as 5 and stays.
  const double offset = OffsetValue(line.substr(blank + 1));
  bool real_zone = offset < 1500 && static_cast<int>(offset) % 100 < 60;
  return real_zone ? std::string_view::npos : blank;
}

bool FixDateOffset(std::string& line) {
  const std::size_t blank = BadDateOffset(line);
  if (blank == std::string::npos) return false;
  std::size_t end = blank;
  while (end > 0 && line[end - 1] == ' ') --end;
  line.resize(end);
  line += " +0000\r\n";
  return true;
}

bool FillEmptyAddresses(std::string& line) {
  if (!HasEmptyAddress(line)) return false;
  std::string filled;
  filled.reserve(line.size() + PlaceholderAddress.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '<' && i + 1 < line.size() && line[i + 1] == '>') {
      filled += PlaceholderAddress;
      ++i;
    } else {
      filled += line[i];
    }
  }
  line = std::move(filled);
  return true;
}

bool HasEmptyAddress(std::string_view line) {
  return FindPair(line, '<', '>') != std::string_view::npos;
}

bool HasRepeatedRun(std::string_view line) { return HasRun(line); }

bool RemoveRepeatedRuns(std::string& line) {
  if (!HasRun(line)) return false;
  bool changed = false;
  std::array<bool, 256> in_run = CharactersInRuns(line);
  for (std::size_t pos = 0; pos < line.size(); ++pos) {
    if (!in_run[static_cast<unsigned char>(UpperByte(line[pos]))]) continue;
    const char own = line[pos];
    std::erase(line, own);
    changed = true;
    // Each removal takes a character out for good, so this runs at most 256 times; and a
    // removal can join shorter runs of another character into a run of ten.
    in_run = CharactersInRuns(line);
  }
  return changed;
}

}  // namespace boxmend::messages
