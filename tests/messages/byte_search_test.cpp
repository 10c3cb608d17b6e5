#include "messages/byte_search.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

namespace boxmend::messages {
namespace {

// The search done a byte at a time: what both forms must answer.
Candidate OneByOne(std::string_view text, std::size_t from) {
  Candidate found{text.size(), 0};
  for (std::size_t at = from; at < text.size(); ++at) {
    const std::string_view rest = text.substr(at, 3);
    if (rest[0] == '\n' && std::string_view("\nFr").starts_with(rest)) {
      found.at = at;
      return found;
    }
    found.lines += text[at] == '\n';
  }
  return found;
}

void ExpectSame(std::string_view text, std::size_t from, const std::string& what) {
  const Candidate want = OneByOne(text, from);
  for (Vectors vectors : {Vectors::kWidest, Vectors::kPortable}) {
    const Candidate got = FindSeparatorStart(text, from, vectors);
    const char* form = vectors == Vectors::kWidest ? "widest" : "portable";
    ASSERT_EQ(got.at, want.at) << what << " from " << from << " (" << form << ")";
    ASSERT_EQ(got.lines, want.lines) << what << " from " << from << " (" << form << ")";
  }
}

TEST(FindSeparatorStartTest, FindsTheFirstLfBeforeFr) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t at;
    std::size_t lines;
  };
  const Case cases[] = {
      {"empty", "", 0, 0},
      {"none", "ab\ncd\nx", 7, 2},
      {"after two lines", "a\nb\nFrom x\n", 3, 1},
      {"exact case only", "a\nfrom\nFROM\nFr", 11, 2},
      {"not inside a line", "aFrom\nxFr\nz", 11, 2},
      {"cut short by the end", "abc\nF", 3, 0},
      {"a last LF", "abc\n", 3, 0},
      {"at the very start", "\nFrom a", 0, 0},
      // Every byte of every block an LF, over many groups: the counts must not overflow.
      {"only line ends", std::string(4096, '\n'), 4095, 4095},
      {"near misses only", std::string(300, 'x') + "\nFx\nF\nFrx", 305, 2},
  };
  for (const Case& c : cases) {
    for (Vectors vectors : {Vectors::kWidest, Vectors::kPortable}) {
      const Candidate got = FindSeparatorStart(c.text, 0, vectors);
      EXPECT_EQ(got.at, c.at) << c.name;
      EXPECT_EQ(got.lines, c.lines) << c.name;
    }
  }
}

// A separator at every place of texts around the sizes where the blocks change, searched
// from every place before it: the block loops, their line sums and the byte-by-byte end
// must agree with the byte-by-byte search.
TEST(FindSeparatorStartTest, AgreesAtEveryPlaceAroundTheBlockSizes) {
  for (std::size_t size : {1, 2, 3, 15, 16, 17, 18, 19, 31, 32, 33, 34, 35, 63, 64, 65, 66, 127,
                           128, 129, 130, 131, 146, 161, 162, 163, 258, 259, 600}) {
    std::string body;
    for (std::size_t i = 0; i < size; ++i) body += i % 7 == 6 ? '\n' : 'x';
    ExpectSame(body, 0, "no separator, size " + std::to_string(size));
    for (std::size_t place = 0; place < size; ++place) {
      std::string text = body;
      text.replace(place, 3, "\nFr");
      text.resize(size);
      for (std::size_t from = 0; from <= place + 1 && from <= size; from += 1 + from / 16) {
        ExpectSame(text, from,
                   "size " + std::to_string(size) + ", separator at " + std::to_string(place));
      }
    }
  }
}

// Long texts of many LFs and near misses between rare separators: the line counts gathered
// over many blocks must not overflow their bytes.
TEST(FindSeparatorStartTest, AgreesOverLongTextsOfManyLines) {
  const std::string_view pieces[] = {"\n", "\n\n\n\n\n\n\n\n", "x", "\nfr", "\nFx", "xFr", "\nF",
                                     "yy"};
  std::mt19937 random(3);
  for (int round = 0; round < 100; ++round) {
    std::string text;
    const int count = static_cast<int>(random() % 12000);
    for (int i = 0; i < count; ++i) {
      text +=
          random() % 2000 == 0 ? std::string_view("\nFr") : pieces[random() % std::size(pieces)];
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
