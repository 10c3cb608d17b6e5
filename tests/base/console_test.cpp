/*
 * Checks the number and string helpers with fixed inputs, and the console lines by capturing them
 * in a local string and comparing its exact bytes.
 */
#include "base/console.h"

#include <gtest/gtest.h>

#include "base/run_options.h"

namespace boxmend::base {
namespace {

// The blank stands where a minus sign would, so a number joins straight onto a word: "than" and 3
// give "than 3".
TEST(NumberTextTest, LeadingBlankForZeroAndPositive) {
  struct Case {
    std::int64_t number;
    const char* text;
  } cases[] = {{0, " 0"}, {3, " 3"}, {-1, "-1"}, {1000, " 1000"}};
  for (const Case& c : cases) EXPECT_EQ(NumberText(c.number), c.text) << c.number;
}

// 999 and 1000 sit on either side of the first comma; 100000 must not gain one in front.
TEST(GroupedNumberTest, CommasBetweenGroupsOfThree) {
  struct Case {
    std::uint64_t number;
    const char* text;
  } cases[] = {{0, "0"},           {12, "12"},           {999, "999"},
               {1000, "1,000"},    {1234567, "1,234,567"}, {100000, "100,000"},
               {999999999999ull, "999,999,999,999"}};
  for (const Case& c : cases) EXPECT_EQ(GroupedNumber(c.number), c.text) << c.number;
}

TEST(StringHelpersTest, QuotedChooseFirstWord) {
  EXPECT_EQ(Quoted(""), "\"\"");
  EXPECT_EQ(Quoted("C:\\X"), "\"C:\\X\"");
  EXPECT_EQ(Choose(true, "ies", "y"), "ies");
  EXPECT_EQ(Choose(false, "ies", "y"), "y");
  EXPECT_EQ(FirstWord("  POP3 X"), "POP3");
  EXPECT_EQ(FirstWord("WHOLE"), "WHOLE");
  EXPECT_EQ(FirstWord("   "), "");
  EXPECT_EQ(FirstWord(""), "");
}

// ESC and DEL each become a question mark, while the tab and the high byte pass through; an empty
// line still gives its CR LF.
TEST(ConsoleTest, LinesEndInCrLfAndControlBytesAreMasked) {
  std::string captured;
  SetConsoleCapture(&captured);
  PrintLine("a\x1b[31mb\tc\x7f\xf9");
  PrintLine("");
  SetConsoleCapture(nullptr);
  EXPECT_EQ(captured, "a?[31mb\tc?\xf9\r\n\r\n");
}

TEST(ConsoleTest, VerboseAndDebugLinesFollowTheirFlags) {
  // Options outlives this test, so its flags are saved here and put back for later ones.
  RunOptions saved = Options;
  std::string captured;
  SetConsoleCapture(&captured);
  Options.Verbose = false;
  Options.Debug = false;
  VerboseLine("v");
  DebugLine("d");
  EXPECT_EQ(captured, "");
  Options.Verbose = true;
  Options.Debug = true;
  VerboseLine("v");
  DebugLine("d");
  SetConsoleCapture(nullptr);
  Options = saved;
  EXPECT_EQ(captured, "[V] v\r\n[D] d\r\n");
}

}  // namespace
}  // namespace boxmend::base
