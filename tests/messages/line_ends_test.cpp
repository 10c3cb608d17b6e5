#include "messages/line_ends.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace boxmend::messages {
namespace {

// The lines being walked, whose NULs are made blanks as they are found.
char* nul_lines = nullptr;
void BlankNulOfLines(std::size_t at) {
  ASSERT_EQ(nul_lines[at], '\0') << at;
  nul_lines[at] = ' ';
}

// Walks lines with LineEnds<Masks> as the scan does: line after line from start on, then
// from the start of every skip-th line on anew (as after a body), each end checked against
// a search for the LF; afterwards no NUL is left in the lines walked.
template <class Masks>
void Walk(std::string lines, std::size_t start, std::size_t skip, const std::string& where) {
  nul_lines = lines.data();
  LineEnds<Masks> ends(lines, BlankNulOfLines);
  std::size_t at = start;
  std::size_t line = 0;
  while (at < lines.size()) {
    const std::size_t expected = lines.find('\n', at) + 1;
    ASSERT_EQ(ends.From(at), expected) << where << ", line from " << at;
    ASSERT_EQ(std::string_view(lines).substr(at, expected - at).find('\0'),
              std::string_view::npos)
        << where << ", line from " << at;
    at = expected;
    // Now and then a line is passed over: the next is asked for as the first.
    if (skip > 0 && ++line % skip == 0 && at < lines.size()) at = lines.find('\n', at) + 1;
  }
  nul_lines = nullptr;
}

// Every form the processor has, the portable one always.
void WalkInEveryForm(const std::string& lines, std::size_t start, std::size_t skip,
                     const std::string& where) {
  Walk<PortableMasks>(lines, start, skip, where + ", portable");
  if (VectorsAvailable(Vectors::kWide) == Vectors::kWide) {
    Walk<WideMasks>(lines, start, skip, where + ", 32 bytes");
  }
  if (VectorsAvailable(Vectors::kWidest) == Vectors::kWidest) {
    Walk<WidestMasks>(lines, start, skip, where + ", 64 bytes");
  }
}

// Lines of every length up to two blocks, behind a first line of every length up to one:
// the LFs fall at every place of a block, at both ends of one, in the last bytes of the run
// where no block fits, and the walk starts anew at every place.
TEST(LineEndsTest, EveryLineEndAroundTheBlocks) {
  for (std::size_t length = 1; length <= 130; ++length) {
    for (std::size_t first = 1; first <= 65; ++first) {
      std::string lines(first - 1, 'f');
      lines += '\n';
      while (lines.size() < 260) lines += std::string(length - 1, 'x') + '\n';
      const std::string where =
          "lines of " + std::to_string(length) + " behind one of " + std::to_string(first);
      for (const std::size_t skip : {0, 1, 3}) WalkInEveryForm(lines, 0, skip, where);
      WalkInEveryForm(lines, first, 2, where + " from the second line");
    }
  }
}

// A NUL, or two, at every place of a run: each becomes a blank before its line's end is
// handed out, whatever block or slow end of the run it falls in, and the ends are those of
// the same lines with blanks.
TEST(LineEndsTest, NulsMadeBlanksOnTheWay) {
  std::string clean;
  while (clean.size() < 200) clean += "Header: value\r\n";
  for (std::size_t place = 0; place < clean.size(); ++place) {
    if (clean[place] == '\n') continue;
    for (const std::size_t other : {std::size_t{0}, std::size_t{1}, std::size_t{64}}) {
      std::string lines = clean;
      lines[place] = '\0';
      if (other > 0 && place + other < lines.size() && lines[place + other] != '\n') {
        lines[place + other] = '\0';
      }
      const std::string where = "NUL at " + std::to_string(place) + " and +" +
                                std::to_string(other);
      for (const std::size_t skip : {0, 2}) WalkInEveryForm(lines, 0, skip, where);
    }
  }
}

}  // namespace
}  // namespace boxmend::messages
