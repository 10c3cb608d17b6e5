#include "messages/byte_search.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

namespace boxmend::messages {
namespace {

constexpr Vectors kEveryForm[] = {Vectors::kWidest, Vectors::kWide, Vectors::kPortable};

const char* FormName(Vectors vectors) {
  return vectors == Vectors::kWidest ? "widest" : vectors == Vectors::kWide ? "wide" : "portable";
}

// The search done a byte at a time: what every form must answer; with_nuls: it also stops
// at a NUL.
Candidate OneByOne(std::string_view text, std::size_t from, bool with_nuls) {
  Candidate found{text.size(), 0};
  for (std::size_t at = from; at < text.size(); ++at) {
    const std::string_view rest = text.substr(at, 3);
    if ((rest[0] == '\n' && std::string_view("\nFr").starts_with(rest)) ||
        (with_nuls && rest[0] == '\0')) {
      found.at = at;
      return found;
    }
    found.lines += text[at] == '\n';
  }
  return found;
}

void ExpectSame(std::string_view text, std::size_t from, const std::string& what) {
  for (bool with_nuls : {false, true}) {
    const Candidate want = OneByOne(text, from, with_nuls);
    for (Vectors vectors : kEveryForm) {
      const Candidate got = with_nuls ? FindSeparatorOrNul(text, from, vectors)
                                      : FindSeparatorStart(text, from, vectors);
      const std::string how = std::string(" (") + FormName(vectors) +
                              (with_nuls ? ", NULs too)" : ")");
      ASSERT_EQ(got.at, want.at) << what << " from " << from << how;
      ASSERT_EQ(got.lines, want.lines) << what << " from " << from << how;
    }
  }
}

// with_nuls: the search that stops at NULs too, whichever comes first.
TEST(FindSeparatorStartTest, FindsTheFirstLfBeforeFr) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string text;
    bool with_nuls;
    std::size_t at;
    std::size_t lines;
  };
  const Case cases[] = {
      {"empty", "", false, 0, 0},
      {"none", "ab\ncd\nx", false, 7, 2},
      {"after two lines", "a\nb\nFrom x\n", false, 3, 1},
      {"exact case only", "a\nfrom\nFROM\nFr", false, 11, 2},
      {"not inside a line", "aFrom\nxFr\nz", false, 11, 2},
      {"cut short by the end", "abc\nF", false, 3, 0},
      {"a last LF", "abc\n", false, 3, 0},
      {"at the very start", "\nFrom a", false, 0, 0},
      // Every byte of every block an LF, over many groups: the counts must not overflow.
      {"only line ends", std::string(4096, '\n'), false, 4095, 4095},
      {"near misses only", std::string(300, 'x') + "\nFx\nF\nFrx", false, 305, 2},
      {"NULs passed over", "a\0\nb\0\nFrom"s, false, 5, 1},
      {"a NUL first", "a\nb\0c\nFrom x\n"s, true, 3, 1},
      {"a separator first", "a\nFrom\0x\n"s, true, 1, 0},
      {"a NUL at the start", "\0\nFr"s, true, 0, 0},
      {"a NUL as the last byte", std::string(200, 'x') + "\n\n\0"s, true, 202, 2},
      {"a NUL after many blocks", std::string(1000, '\n') + "\0"s, true, 1000, 1000},
      {"a NUL between LF and F", "a\n\0From"s, true, 2, 1},
      {"no NUL", "ab\ncd\nx"s, true, 7, 2},
  };
  for (const Case& c : cases) {
    for (Vectors vectors : kEveryForm) {
      const Candidate got = c.with_nuls ? FindSeparatorOrNul(c.text, 0, vectors)
                                        : FindSeparatorStart(c.text, 0, vectors);
      EXPECT_EQ(got.at, c.at) << c.name << " (" << FormName(vectors) << ")";
      EXPECT_EQ(got.lines, c.lines) << c.name << " (" << FormName(vectors) << ")";
    }
  }
}

// A separator, or a NUL, at every place of texts around the sizes where the blocks change,
// searched from every place before it: the block loops, their line sums and the ends under
// a mask or byte by byte must agree with the byte-by-byte search.
TEST(FindSeparatorStartTest, AgreesAtEveryPlaceAroundTheBlockSizes) {
  for (std::size_t size : {1, 2, 3, 15, 16, 17, 18, 19, 31, 32, 33, 34, 35, 63, 64, 65, 66, 127,
                           128, 129, 130, 131, 146, 161, 162, 163, 191, 192, 193, 194, 255, 256,
                           257, 258, 259, 600}) {
    std::string body;
    for (std::size_t i = 0; i < size; ++i) body += i % 7 == 6 ? '\n' : 'x';
    ExpectSame(body, 0, "no separator, size " + std::to_string(size));
    for (std::string_view stop : {std::string_view("\nFr"), std::string_view("\0", 1)}) {
      for (std::size_t place = 0; place < size; ++place) {
        std::string text = body;
        text.replace(place, stop.size(), stop);
        text.resize(size);
        for (std::size_t from = 0; from <= place + 1 && from <= size; from += 1 + from / 16) {
          ExpectSame(text, from,
                     "size " + std::to_string(size) + ", " +
                         (stop.size() == 1 ? "NUL" : "separator") + " at " +
                         std::to_string(place));
        }
      }
    }
  }
}

// Long texts of many LFs and near misses between rare separators and NULs: the line counts
// gathered over many blocks must not overflow their bytes.
TEST(FindSeparatorStartTest, AgreesOverLongTextsOfManyLines) {
  const std::string_view pieces[] = {"\n", "\n\n\n\n\n\n\n\n", "x", "\nfr", "\nFx", "xFr", "\nF",
                                     "yy"};
  std::mt19937 random(3);
  for (int round = 0; round < 100; ++round) {
    std::string text;
    const int count = static_cast<int>(random() % 12000);
    for (int i = 0; i < count; ++i) {
      const auto rare = random() % 2000;
      text += rare == 0   ? std::string_view("\nFr")
              : rare == 1 ? std::string_view("\n\0", 2)
                          : pieces[random() % std::size(pieces)];
    }
    std::size_t from = 0;
    while (true) {
      ExpectSame(text, from, "round " + std::to_string(round));
      const Candidate found = FindSeparatorStart(text, from);
      if (found.at == text.size()) break;
      from = found.at + 1;
    }
  }
}

TEST(FindSeparatorStartTest, RefusesAStartPastTheEnd) {
  EXPECT_THROW(FindSeparatorStart("ab", 3), std::out_of_range);
}

}  // namespace
}  // namespace boxmend::messages
