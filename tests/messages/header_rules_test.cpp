#include "messages/header_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace boxmend::messages {
namespace {

struct RuleCase {
  const char* name;
  std::string line;
  bool changed;
  std::string expected;  // the line afterwards
};

void CheckRule(bool (*rule)(std::string&), const RuleCase& c) {
  std::string line = c.line;
  EXPECT_EQ(rule(line), c.changed) << c.name;
  EXPECT_EQ(line, c.expected) << c.name;
}

TEST(FixDateOffsetTest, ReplacesOnlyOffsetsNoZoneHas) {
  const RuleCase cases[] = {
      {"far out with comment", "Date: Mon, 1 Jan 2001 10:00:00 +9999 (bogus)\r\n", true,
       "Date: Mon, 1 Jan 2001 10:00:00 +0000\r\n"},
      {"hours above 14", "Date: Mon, 1 Jan 2001 10:00:00 -2500\r\n", true,
       "Date: Mon, 1 Jan 2001 10:00:00 +0000\r\n"},
      {"minutes above 59", "Date: Mon, 1 Jan 2001 10:00:00 +1460\n", true,
       "Date: Mon, 1 Jan 2001 10:00:00 +0000\r\n"},
      {"trailing blanks before the offset go", "DATE: x   +7777\r\n", true, "DATE: x +0000\r\n"},
      {"huge number", "Date: x -99999999999999999999999\r\n", true, "Date: x +0000\r\n"},
      {"ordinary west", "Date: Mon, 1 Jan 2001 10:00:00 -0500\r\n", false,
       "Date: Mon, 1 Jan 2001 10:00:00 -0500\r\n"},
      {"half hour", "Date: x +0530\r\n", false, "Date: x +0530\r\n"},
      {"furthest zone", "Date: x +1400\r\n", false, "Date: x +1400\r\n"},
      {"zero", "Date: x +0000\r\n", false, "Date: x +0000\r\n"},
      {"colon reads as hours alone", "Date: x +05:30\r\n", false, "Date: x +05:30\r\n"},
      {"minus wins over plus", "Date: x -0100 +9999\r\n", false, "Date: x -0100 +9999\r\n"},
      {"no offset", "Date: Mon, 1 Jan 2001\r\n", false, "Date: Mon, 1 Jan 2001\r\n"},
      {"not a Date line", "X-Date: x +9999\r\n", false, "X-Date: x +9999\r\n"},
      {"lower case name", "date: x +9999\n", true, "date: x +0000\r\n"},
      {"sign without a blank first", "Date: Mon-Tue x +9999\r\n", true,
       "Date: Mon-Tue x +0000\r\n"},
      {"blank minus after a bare one", "Date: a-b -9999 +0100\r\n", true, "Date: a-b +0000\r\n"},
      {"minus at the start", "-Date: x +9999\r\n", false, "-Date: x +9999\r\n"},
      {"fraction after the offset", "Date: x +0100.75\r\n", false, "Date: x +0100.75\r\n"},
      {"fraction after a bogus offset", "Date: x +7777.5\r\n", true, "Date: x +0000\r\n"},
      {"fifteen digits", "Date: x +000000000000100\r\n", false, "Date: x +000000000000100\r\n"},
      {"sixteen digits", "Date: x +0000000000000100 z\r\n", false,
       "Date: x +0000000000000100 z\r\n"},
      {"sixteen digits, too far", "Date: x -1000000000000100\r\n", true, "Date: x +0000\r\n"},
      {"sign alone", "Date: x + 9999\r\n", false, "Date: x + 9999\r\n"},
  };
  for (const RuleCase& c : cases) CheckRule(FixDateOffset, c);
}

TEST(NeuterBodyLineTest, ImageSourceAndFileLinks) {
  const RuleCase cases[] = {
      {"lower-case image", "<img src=\"x.gif\">\r\n", true, "<img alt=\"x.gif\">\r\n"},
      {"mixed case keeps the rest", "a <IMG Src=y> b\n", true, "a <IMG alt=y> b\n"},
      {"two blanks", "<img  src=x>\n", false, "<img  src=x>\n"},
      {"only the first image", "<img src=a><img src=b>\n", true, "<img alt=a><img src=b>\n"},
      {"image without >", "<img src=", true, "<img alt="},
      {"file link", "see file://c:/x here\n", true, "see file:;/c:/x here\n"},
      {"upper-case file link", "FILE://X\n", true, "FILE:;/X\n"},
      {"image and link", "<img src=file://x>\n", true, "<img alt=file:;/x>\n"},
      {"after a false start", "<i <iMg SrC=x>\n", true, "<i <iMg alt=x>\n"},
      {"link after other colons", "a://b http:x FiLe://c\n", true, "a://b http:x FiLe:;/c\n"},
      {"cut short at the end", "<img sr\n", false, "<img sr\n"},
      {"nothing", "plain text\n", false, "plain text\n"},
  };
  for (const RuleCase& c : cases) CheckRule(NeuterBodyLine, c);
}

// What the body runs must agree with: the lines one by one, as the scan reads each.
std::size_t PlainBodyLinesOneByOne(std::string_view lines) {
  std::size_t at = 0;
  while (at < lines.size()) {
    const std::size_t end = lines.find('\n', at) + 1;
    const std::string_view line = lines.substr(at, end - at);
    if (line.starts_with("From ") || NeedsNeutering(line)) break;
    at = end;
  }
  return at;
}

TEST(PlainBodyLinesTest, StopsAtTheFirstLineARuleWants) {
  struct Case {
    const char* name;
    std::string plain;  // the lines passed over
    std::string rest;   // from the first line a rule wants on
  };
  const Case cases[] = {
      {"nothing", "a\nb\r\n\r\n", ""},
      {"separator first", "", "From a\nb\n"},
      {"separator later", "a\n", "From a\n"},
      {"separator only at a line start", "a From b\nxFrom c\n", ""},
      {"separator is exact case", "from a\nFROM b\nFrom\tc\nFrom\n", ""},
      {"image in any case", "ab\n", "cd <iMg SrC=x\n"},
      {"image with two blanks", "<img  src=x\n", ""},
      {"image cut short by the line end", "<img sr\nc=x\n", ""},
      {"file link at the line start", "x\n", "file://y\n"},
      {"file link after text", "x\n", "abc FiLe://y\n"},
      {"colon too near the line start", "ile://\n://\nle://\n", ""},
      {"file link split by a line end", "file:\n//x\nfile\n://\n", ""},
      {"file link cut short by the run's end", "x\nfile:/\n", ""},
      {"earliest rule wins", "a\n", "b file://x\nc <img src=\nFrom d\n"},
      {"later rules in the same line", "a\n", "b <img src= file:// \nFrom d\n"},
      {"false starts before a match", "", "< : F <im fi: <IMG SRC=\n"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    const std::string lines = c.plain + c.rest;
    EXPECT_EQ(PlainBodyLines(lines), c.plain.size()) << c.name;
    EXPECT_EQ(PlainBodyLinesOneByOne(lines), c.plain.size()) << c.name << " (reference)";
  }
}

// Runs drawn from the pieces that matter, against the lines read one by one.
TEST(PlainBodyLinesTest, AgreesWithTheLinesOneByOne) {
  const std::string_view pieces[] = {"From ", "from ", "F", "<", ":", "//", "/", "<img src=",
                                     "<IMG SRC=", "<iMg", " sRc=", "file", "FILE", "ile", "x",
                                     " ", "\r", "\n", "\n", "\n", "aaaaaaaaaaaaaaaa"};
  std::mt19937 random(11);
  for (int round = 0; round < 20000; ++round) {
    std::string lines;
    const int count = static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) lines += pieces[random() % std::size(pieces)];
    lines += '\n';
    ASSERT_EQ(PlainBodyLines(lines), PlainBodyLinesOneByOne(lines)) << lines;
  }
}

// A run asked again and again, as the scan does: after each line a rule wants, and after
// lines it takes one by one (a header), each answer is that of the rest read anew.
TEST(PlainBodyScanTest, AgreesFromEveryPlaceItIsAskedAt) {
  const std::string_view pieces[] = {"From ", "F", "<", ":", "<img src=", "FILE://", "file:",
                                     "//", "x", "  ", "\n", "\n", "\n", "bbbbbbbbbbbbbbbb"};
  std::mt19937 random(5);
  for (int round = 0; round < 5000; ++round) {
    std::string lines;
    const int count = static_cast<int>(random() % 120);
    for (int i = 0; i < count; ++i) lines += pieces[random() % std::size(pieces)];
    lines += '\n';
    constexpr Vectors kForms[] = {Vectors::kWidest, Vectors::kWide, Vectors::kPortable};
    PlainBodyScan scan(lines, kForms[round % 3]);
    std::size_t at = 0;
    while (at < lines.size()) {
      const std::size_t plain = scan.PlainFrom(at);
      ASSERT_EQ(plain, PlainBodyLinesOneByOne(std::string_view(lines).substr(at)))
          << lines << " at " << at;
      at += plain;
      // The line a rule wants, and now and then a few more, are taken one by one.
      for (int skip = random() % 4 == 0 ? 3 : 1; skip > 0 && at < lines.size(); --skip) {
        at = lines.find('\n', at) + 1;
      }
    }
  }
}

// The body search reads blocks of 32 or 64 bytes, four at a time, and at a last block
// that overlaps the one before it or is cut short by the end: each pattern, and a false
// start before it, at every place around those edges, in runs of every length around them,
// in every form of the search.
TEST(PlainBodyScanTest, PatternsAtEveryPlaceAroundTheBlockEdges) {
  struct Case {
    const char* name;
    std::string_view text;  // put into a line of filler
    bool wanted;            // whether the line needs a rule
  };
  const Case cases[] = {
      {"image", "<iMg SrC=", true},        {"file link", "fIlE://", true},
      {"false starts", "F<:", false},      {"image cut short", "<img src", false},
      {"colon alone", ":", false},         {"separator inside a line", "xFrom ", false},
  };
  // Every length up to some blocks of the narrowest groups, then those around the widest.
  std::vector<std::size_t> sizes;
  for (std::size_t size = 1; size <= 200; size += 3) sizes.push_back(size);
  for (const std::size_t group : {256, 512}) {
    for (std::size_t size = group - 70; size <= group + 70; size += 5) sizes.push_back(size);
  }
  for (const Vectors vectors : {Vectors::kWidest, Vectors::kWide, Vectors::kPortable}) {
    for (const Case& c : cases) {
      for (const std::size_t size : sizes) {
        for (std::size_t place = 0; place + c.text.size() < size; ++place) {
          std::string lines(size, 'x');
          lines.replace(place, c.text.size(), c.text);
          lines.back() = '\n';
          lines += "From a\n";
          const std::size_t expected = c.wanted ? 0 : size;
          ASSERT_EQ(PlainBodyScan(lines, vectors).PlainFrom(0), expected)
              << c.name << " at " << place << " of " << size;
          // The same behind a first line, and the separator alone at the end of the run.
          const std::string behind = "y\n" + lines;
          ASSERT_EQ(PlainBodyScan(behind, vectors).PlainFrom(0), 2 + expected)
              << c.name << " at " << place << " of " << size << " behind a line";
          ASSERT_EQ(PlainBodyScan(lines.substr(0, size), vectors).PlainFrom(0),
                    c.wanted ? 0 : size)
              << c.name << " at " << place << " of " << size << " at the end";
        }
      }
    }
  }
}

// Each prefix the rules ask for, each of its places holding each byte, in lines as short as
// the prefix and as long as a word read at once: the answer is the line's upper-cased front.
TEST(StartsWithUpperTest, EveryByteAtEveryPlaceOfEachPrefix) {
  auto upper_front = [](std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      const char c = line[i];
      if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c) != prefix[i]) return false;
    }
    return true;
  };
  for (const std::string_view prefix : {"TO:", "FROM:", "DATE:", "FILE://", "<IMG SRC=", ""}) {
    for (std::size_t size = prefix.size() > 0 ? prefix.size() - 1 : 0; size <= 12; ++size) {
      for (std::size_t place = 0; place < std::max<std::size_t>(prefix.size(), 1); ++place) {
        for (int byte = 0; byte < 256; ++byte) {
          std::string line = std::string(prefix) + "abcdefghijkl";
          line.resize(size);
          if (place < line.size()) line[place] = static_cast<char>(byte);
          ASSERT_EQ(StartsWithUpper(line, prefix), upper_front(line, prefix))
              << prefix << " in " << line.size() << " bytes, " << byte << " at " << place;
        }
      }
    }
  }
}

// The lines a scan that makes blanks of NULs works on: one at a time, as the scan is.
char* nul_lines = nullptr;
void BlankNulOfLines(std::size_t at) {
  ASSERT_EQ(nul_lines[at], '\0') << at;
  nul_lines[at] = ' ';
}

// Lines whose NULs still stand: a NUL at every place around the block edges, alone or as the
// blank that completes a match, in every form of the search. The answers are those for the
// lines with blanks for NULs, and no NUL is left in what they pass over.
TEST(PlainBodyScanTest, NulsMadeBlanksOnTheWay) {
  struct Case {
    const char* name;
    std::string_view before, after;  // what stands around the NUL in a line of filler
    bool wanted;                     // whether the lines need a rule there
  };
  const Case cases[] = {
      {"NUL alone", "", "x", false},
      {"blank of an image tag", "<IMG", "SRC=", true},
      {"blank of a separator", "\nFrom", "b", true},
  };
  for (const Vectors vectors : {Vectors::kWidest, Vectors::kWide, Vectors::kPortable}) {
    for (const Case& c : cases) {
      for (const std::size_t size : {70, 140, 300}) {
        for (std::size_t place = 5; place + 6 < size; ++place) {
          std::string lines(size, 'x');
          lines.replace(place - c.before.size(), c.before.size(), c.before);
          lines.replace(place + 1, c.after.size(), c.after);
          lines[place] = '\0';
          lines.back() = '\n';
          lines += std::string_view("z\0z\n", 4);
          std::string blanked = lines;
          std::replace(blanked.begin(), blanked.end(), '\0', ' ');
          const std::size_t expected = PlainBodyLinesOneByOne(blanked);
          nul_lines = lines.data();
          PlainBodyScan scan(lines, vectors, BlankNulOfLines);
          const std::size_t plain = scan.PlainFrom(0);
          nul_lines = nullptr;
          const std::string where = std::string(c.name) + " at " + std::to_string(place) +
                                    " of " + std::to_string(size);
          ASSERT_EQ(plain, expected) << where;
          ASSERT_EQ(lines.substr(0, plain).find('\0'), std::string::npos) << where;
          ASSERT_EQ(plain < place, c.wanted) << where;
        }
      }
    }
  }
}

TEST(FillEmptyAddressesTest, EveryEmptyAddress) {
  const std::string placeholder(PlaceholderAddress);
  const RuleCase cases[] = {
      {"one", "To: <>\r\n", true, "To: " + placeholder + "\r\n"},
      {"two", "To: <>, <>\n", true, "To: " + placeholder + ", " + placeholder + "\n"},
      {"at the end without line end", "<>", true, placeholder},
      {"real address", "To: <a@b>\n", false, "To: <a@b>\n"},
      {"reversed", "To: ><\n", false, "To: ><\n"},
  };
  for (const RuleCase& c : cases) CheckRule(FillEmptyAddresses, c);
}

// The pairs the field rules look for ("<>", a blank before a sign) are searched sixteen
// places at a time, the last block overlapping the one before it: a pair at every place of
// lines of every length around those edges, and a pair's two bytes on both sides of one.
TEST(FieldRulesTest, PairsAtEveryPlaceAroundTheBlockEdges) {
  for (std::size_t size = 2; size <= 70; ++size) {
    for (std::size_t place = 0; place + 2 <= size; ++place) {
      std::string line(size, 'x');
      line.replace(place, 2, "<>");
      std::string filled = line;
      ASSERT_TRUE(FillEmptyAddresses(filled)) << place << " of " << size;
      ASSERT_EQ(filled, line.substr(0, place) + std::string(PlaceholderAddress) +
                            line.substr(place + 2))
          << place << " of " << size;
      line.replace(place, 2, "><");
      ASSERT_FALSE(FillEmptyAddresses(line)) << place << " of " << size;

      // A Date: line of the same size, with a bogus offset, or a real one that must win.
      if (size < 12 || place < 6 || place + 6 > size) continue;
      std::string date = "Date: " + std::string(size - 6, 'x');
      date.replace(place, 6, " +9999");
      ASSERT_NE(BadDateOffset(date), std::string_view::npos) << place << " of " << size;
      ASSERT_EQ(BadDateOffset(date), place) << place << " of " << size;
      // A blank before a minus wins over an earlier one before a plus, wherever it stands.
      if (place < 11) continue;
      date.replace(place, 6, " -0100");
      date.replace(6, 5, "+9999");
      ASSERT_EQ(BadDateOffset(date), std::string_view::npos) << place << " of " << size;
    }
  }
}

TEST(RemoveRepeatedRunsTest, RunsOfTen) {
  const RuleCase cases[] = {
      {"ten blanks", "From: a          b <c d>\r\n", true, "From:ab<cd>\r\n"},
      {"nine blanks stay", "From: a         b\r\n", false, "From: a         b\r\n"},
      {"lower-case run keeps capitals", "From: xxxxxxxxxx X <x@y>\n", true, "From:  X <@y>\n"},
      {"mixed case counts as one run", "From: xXxXxXxXxX <a>\n", true, "From: XXXXX <a>\n"},
      {"removal joins a new run", "From: a-a-a-a-a-a-a-a-a-a----------\n", true, "From: \n"},
      {"run anywhere in the line", "From: <a@b> ==========\n", true, "From: <a@b> \n"},
  };
  for (const RuleCase& c : cases) CheckRule(RemoveRepeatedRuns, c);
}

// A run of nine or ten, at every place in the line and of either case.
TEST(RemoveRepeatedRunsTest, RunsAtEveryPlace) {
  for (std::size_t before = 0; before < 24; ++before) {
    for (std::size_t run : {9u, 10u}) {
      for (char c : {'q', 'Q'}) {
        std::string line = "From: ";
        for (std::size_t i = 0; i < before; ++i) line += i % 2 == 0 ? 'a' : 'b';
        line += std::string(run - 1, c) + (c == 'q' ? "Q" : "q") + "z\r\n";
        std::string expected = line;
        if (run == 10) std::erase(expected, line[6 + before]);
        std::string changed = line;
        EXPECT_EQ(RemoveRepeatedRuns(changed), run == 10) << line;
        EXPECT_EQ(changed, expected) << line;
      }
    }
  }
}

TEST(RemoveRepeatedRunsTest, HundredThousandOfOneCharacter) {
  std::string line = "From: " + std::string(100000, 'z') + "\r\n";
  EXPECT_TRUE(RemoveRepeatedRuns(line));
  EXPECT_EQ(line, "From: \r\n");
}

}  // namespace
}  // namespace boxmend::messages
