/*
 * Compares the console's text helpers and output paths with literal strings. The printing tests
 * point a capture at a local string, print, and detach it with nullptr before that string goes
 * away. Priorities and the journal match are tested alone first, then together, with StartReport
 * called after JOURNAL_STREAM changes. Options, the capture and the environment belong to the
 * whole process, so a test that changes one puts it back for the tests that follow.
 */
#include "base/console.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/run_options.h"

namespace boxmend::base {
namespace {

// The first column is kept for the sign: 3 gives a blank and "3", -1 gives "-1". A caller can
// therefore join the number straight onto a word, and 1000 gets no comma here.
TEST(NumberTextTest, LeadingBlankForZeroAndPositive) {
  struct Case {
    std::int64_t number;
    const char* text;
  } cases[] = {{0, " 0"}, {3, " 3"}, {-1, "-1"}, {1000, " 1000"}};
  for (const Case& c : cases) EXPECT_EQ(NumberText(c.number), c.text) << c.number;
}

// The cases sit on the group boundaries: 999 is the last number without a comma and 1,000 the
// first with one. The twelve-digit case does not fit in 32 bits, so a narrowed argument would
// show.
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

TEST(ConsoleTest, LinesEndInCrLfAndControlBytesAreMasked) {
  std::string captured;
  SetConsoleCapture(&captured);
  // ESC (0x1b) and DEL (0x7f) become one question mark each; the tab and the high byte 0xf9 pass
  // unchanged.
  PrintLine("a\x1b[31mb\tc\x7f\xf9");
  PrintLine("");
  SetConsoleCapture(nullptr);
  EXPECT_EQ(captured, "a?[31mb\tc?\xf9\r\n\r\n");
}

TEST(ConsoleTest, VerboseAndDebugLinesFollowTheirFlags) {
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

// "Warning" counts in either letter case after leading blanks and a bullet, but not behind a "[V]"
// tag. "Error" after a bullet stays normal, and so does "Internal Error" with nothing after it.
TEST(LinePriorityTest, InternalErrorsAndWarningsStandOut) {
  struct Case {
    const char* line;
    LinePriority priority;
  } cases[] = {
      {"Internal Error 5 at 420 PLEASE REPORT!", LinePriority::kError},
      {"Too many internal errors! PLEASE REPORT!", LinePriority::kError},
      {"* WARNING: Old \"BOXMEND.TMP\" found.", LinePriority::kWarning},
      {"* Warning: unable to write the journal /j (x); the run goes on without it.",
       LinePriority::kWarning},
      {"   - Warning: unable to erase C:\\MAVO\\POP\\A.FLD", LinePriority::kWarning},
      {" + Warning: Unable to read directory C:\\X\\", LinePriority::kWarning},
      {" * Warning - To: found after From: (swapped.)", LinePriority::kWarning},
      {"  + Error: C:\\MAVO\\POP\\RITA.FLD is not MBOX format! (Corrupt?)", LinePriority::kNormal},
      {"* Scanning C:\\MAVO\\POP\\", LinePriority::kNormal},
      {"  Internal Error", LinePriority::kNormal},
      {"[V] Warning in a verbose line", LinePriority::kNormal},
      {"", LinePriority::kNormal},
      {"* ", LinePriority::kNormal},
  };
  for (const Case& c : cases) EXPECT_EQ(LinePriorityOf(c.line), c.priority) << c.line;
}

TEST(JournalStreamTest, OnlyTheStreamNamedExactly) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  struct stat info {};
  ASSERT_EQ(::fstat(::fileno(file), &info), 0);
  const std::string device = std::to_string(info.st_dev);
  const std::string inode = std::to_string(info.st_ino);
  // Each false case spoils one part of the true "device:inode" text, so a matching prefix or a
  // stray blank is not enough.
  struct Case {
    std::string value;
    bool journal;
  } cases[] = {
      {device + ":" + inode, true},
      {device + ":" + std::to_string(info.st_ino + 1), false},
      {std::to_string(info.st_dev + 1) + ":" + inode, false},
      {device + ":" + inode + ":1", false},
      {device + ":" + inode + " ", false},
      {" " + device + ":" + inode, false},
      {device + ":", false},
      {":" + inode, false},
      {device + inode, false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsJournalStream(::fileno(file), c.value.c_str()), c.journal) << c.value;
  EXPECT_FALSE(IsJournalStream(::fileno(file), nullptr));
  std::fclose(file);
}

// Standard output named by JOURNAL_STREAM: LF line ends and priorities, and a line that
// begins with "<" of its own is not taken for a priority.
TEST(ConsoleTest, OnTheSystemJournalLinesEndInLfWithTheirPriority) {
  struct stat info {};
  ASSERT_EQ(::fstat(STDOUT_FILENO, &info), 0);
  const std::string stream = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
  StartReport();
  std::string captured;
  SetConsoleCapture(&captured);
  PrintLine("* Scanning C:\\POP\\");
  PrintLine("Internal Error 5 at 420 PLEASE REPORT!");
  PrintLine("   - Warning: unable to erase C:\\POP\\A.FLD");
  // An ordinary line goes out without a prefix, but this one gets "<6>" so that its own "<3>"
  // stays text. The trailing CR is masked like other control bytes.
  PrintLine("<3>From: a header line\r");
  SetConsoleCapture(nullptr);
  ::unsetenv("JOURNAL_STREAM");
  StartReport();
  EXPECT_EQ(captured,
            "* Scanning C:\\POP\\\n"
            "<3>Internal Error 5 at 420 PLEASE REPORT!\n"
            "<4>   - Warning: unable to erase C:\\POP\\A.FLD\n"
            "<6><3>From: a header line?\n");
}

TEST(StandardErrorTest, OneLineWithTheProgramsNameAndLf) {
  std::string errors;
  SetStandardErrorCapture(&errors);
  SayOnStandardError(LinePriority::kWarning, "ignored: \"\x1b[2J\"");
  SayOnStandardError(LinePriority::kError, "the report could not be written.");
  SetStandardErrorCapture(nullptr);
  EXPECT_EQ(errors,
            "boxmend: warning: ignored: \"?[2J\"\n"
            "boxmend: error: the report could not be written.\n");
}

}  // namespace
}  // namespace boxmend::base
