// The line rules of the corruption scan: pure text changes, no file access. Each answers
// true when it changed the line; a line it leaves alone is not touched at all.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "messages/byte_search.h"

namespace boxmend::messages {

// Put in place of every empty address "<>" in a To: or From: line.
inline constexpr std::string_view PlaceholderAddress = "<unknown@unknown.invalid>";

// The line without its trailing CR and LF characters (any mix), as messages show it.
inline std::string_view WithoutLineEnd(std::string_view line) {
  std::size_t end = line.size();
  while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n')) --end;
  return line.substr(0, end);
}

// True when the line is empty once its trailing CR and LF characters are removed: it holds
// nothing but CR and LF characters.
inline bool IsBlankLine(std::string_view line) {
  for (const char c : line) {
    if (c != '\r' && c != '\n') return false;
  }
  return true;
}

// True when the line, upper-cased, begins with prefix (given in upper case). Asked of
// nearly every header line, so it is inlined where the prefix is known.
inline bool StartsWithUpper(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  if (prefix.size() <= 8 && line.size() >= 8) {
    // The line's first eight bytes as one word: a letter of the prefix matches either case
    // of itself with the case bit masked off, any other character only itself. With a
    // known prefix the word to compare with and its mask are worked out at compile time.
    static_assert(std::endian::native == std::endian::little, "byte i is bits 8i of a word");
    std::uint64_t want = 0;
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      const char c = prefix[i];
      want |= std::uint64_t{static_cast<unsigned char>(c)} << (8 * i);
      mask |= std::uint64_t{c >= 'A' && c <= 'Z' ? 0xDFu : 0xFFu} << (8 * i);
    }
    std::uint64_t word;
    std::memcpy(&word, line.data(), sizeof word);
    return (word & mask) == want;
  }
  // Every character is compared: the prefixes are short, and a loop that leaves at the
  // first difference costs a mispredicted branch on nearly every line.
  bool same = true;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = line[i];
    same &= (c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c) == prefix[i];
  }
  return same;
}

// The body rules, image first: the first "<IMG SRC=" (any case) gets "alt" in place of the
// attribute name, then the first "FILE://" (any case) gets ';' in place of its first slash.
// Each change writes the debug line "Neuter: " + the text from the match through the next
// '>' (or the end of the line).
bool NeuterBodyLine(std::string& line);
// True when NeuterBodyLine would change the line.
bool NeedsNeutering(std::string_view line);

// lines: whole lines, each ending in LF. The size of their longest front of whole lines that
// a message body passes over as they stand: none of them starts with "From " (exact case)
// or NeedsNeutering. lines.size() when that is all of them.
std::size_t PlainBodyLines(std::string_view lines);

// Makes a blank of the NUL at at in lines that may still hold NULs: the byte there reads as
// a blank from then on.
using BlankNulAt = void (*)(std::size_t at);

// PlainBodyLines over one run of lines, asked again and again further on: after each line
// that a rule wants, and after each header. The run is searched at most once, however many
// such lines it holds.
class PlainBodyScan {
 public:
  // lines: whole lines, each ending in LF; they must outlive the scan. vectors: as for the
  // separator search; every form gives the same answers. blank_nul: for lines whose NULs
  // still stand (as a blank each, they can complete a match), it is handed each NUL the
  // search passes over and each NUL among the bytes of a match it reads, before anything
  // is made of them; the answers are those for the lines with blanks for their NULs, and
  // every byte of the lines they pass over is a NUL no longer.
  explicit PlainBodyScan(std::string_view lines, Vectors vectors = Vectors::kWidest,
                         BlankNulAt blank_nul = nullptr);
  // at: the start of a line of lines, not before the at of an earlier call. The same as
  // PlainBodyLines(lines.substr(at)).
  std::size_t PlainFrom(std::size_t at);

 private:
  // The first place at or after from where a byte stands that a match starts from (the F of
  // "From ", the < of "<IMG SRC=", the colon of "FILE://"), or with blank_nul a NUL; maybe
  // a place that held a NUL and is a blank now; lines.size() if none.
  std::size_t NextRuleByte(std::size_t from);
  // Whether the byte at at is that of a match in full; a NUL there or in the match's bytes
  // behind it is made a blank first.
  bool MatchAt(std::size_t at);
  // The same once no NUL is left in the match's bytes.
  bool MatchFrom(std::size_t at) const;

  std::string_view lines_;
  Vectors form_;  // the form the processor has
  BlankNulAt blank_nul_;
  // The first match at or after the place the last search began; npos before the first.
  std::size_t match_ = std::string_view::npos;
  // In the portable form: the next place of each of the three bytes (and the NUL) at or
  // after the place it was last searched from, lines.size() if none; npos before the first
  // search.
  std::size_t next_[4] = {std::string_view::npos, std::string_view::npos,
                          std::string_view::npos, std::string_view::npos};
};

// A Date: header whose first " -" (or, failing that, " +") starts an offset that no time
// zone has (hours above 14 or minutes above 59, read as hhmm) ends in " +0000" CR LF
// instead; whatever followed the offset goes. Real offsets and +0000 stay.
bool FixDateOffset(std::string& line);
// Where the blank before the offset stands that FixDateOffset would replace; npos when it
// would leave the line alone.
std::size_t BadDateOffset(std::string_view line);

// Every empty address "<>" becomes the placeholder address.
bool FillEmptyAddresses(std::string& line);
// True when FillEmptyAddresses would change the line.
bool HasEmptyAddress(std::string_view line);

// The run rule of a From: line: walking the line from its first character, each character
// that stands (upper-cased) ten times in a row in the upper-cased line has every occurrence
// of its own exact spelling removed. Linear in the line's length times the number of
// distinct characters removed, so a line of one character repeated 100,000 times is cheap.
bool RemoveRepeatedRuns(std::string& line);
// True when RemoveRepeatedRuns would change the line.
bool HasRepeatedRun(std::string_view line);

}  // namespace boxmend::messages
