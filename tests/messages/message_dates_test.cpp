#include "messages/message_dates.h"

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "test_support.h"

namespace boxmend::messages {
namespace {

namespace chrono = std::chrono;

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string StampOf(chrono::year_month_day date) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d%02u%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

// The lines, the time of day in a clock text written as hh:mm:ss.
std::string ClockMasked(const std::string& lines) {
  return std::regex_replace(
      lines, std::regex("(setting of \"\\w{3} \\w{3} \\d\\d )\\d\\d:\\d\\d:\\d\\d"),
      "$1hh:mm:ss");
}

// The message stamp that the expiry test reported, "error" when it found the date
// unreadable, "none" when it reported no date at all.
std::string ReportedStamp(const std::string& lines) {
  std::smatch match;
  if (lines.find("Error: Date format") != std::string::npos) return "error";
  if (std::regex_search(lines, match, std::regex("Header date: \".*\" \\((\\d{8})\\)"))) {
    return match[1];
  }
  return "none";
}

TEST(DateStampTest, MonthDayYearToStamp) {
  struct Case {
    const char* date;
    const char* stamp;
  } cases[] = {
      {"01-22-2011", "20110122"}, {"01/22/2011", "20110122"}, {"12-31-1999", "19991231"},
      {"1-22-2011", ""},          {"01-22-20111", ""},        {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DateStamp(c.date), c.stamp) << c.date;
}

TEST(DayNumberTest, KnownDaysAndBadLengths) {
  struct Case {
    const char* stamp;
    std::int32_t day;
  } cases[] = {
      {"20000101", 2451545}, {"20110122", 2455584}, {"20000229", 2451604},
      {"19000301", 2415080}, {"2011012", 0},        {"201101220", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(DayNumber(c.stamp), c.day) << c.stamp;
}

// Every day of two centuries: day numbers count days, and the clock text's weekday and
// month name are those of the date.
TEST(DayNumberTest, CountsDaysAndClockTextNamesTheWeekday) {
  const char* weekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  const chrono::sys_days epoch = chrono::year{2000} / 1 / 1;
  const chrono::sys_days last = chrono::year{2100} / 12 / 31;
  for (chrono::sys_days day = chrono::year{1901} / 1 / 1; day <= last; day += chrono::days{1}) {
    chrono::year_month_day date{day};
    std::string stamp = StampOf(date);
    ASSERT_EQ(DayNumber(stamp) - 2451545, (day - epoch).count()) << stamp;
    // 1 January 2000 was a Saturday.
    auto weekday = static_cast<std::size_t>((((day - epoch).count() + 5) % 7 + 7) % 7);
    std::string expected = std::string(weekdays[weekday]) + " " +
                           kMonths[static_cast<unsigned>(date.month()) - 1] + " " +
                           stamp.substr(6, 2) + " ";
    ASSERT_EQ(ClockText(stamp).substr(0, expected.size()), expected) << stamp;
  }
}

TEST(ClockTextTest, LayoutAndBadStamps) {
  std::string text = ClockText("20110122");
  EXPECT_TRUE(std::regex_match(text, std::regex("Sat Jan 22 \\d\\d:\\d\\d:\\d\\d 2011"))) << text;
  EXPECT_EQ(ClockText("20000301").substr(0, 10), "Wed Mar 01");
  EXPECT_EQ(ClockText("2011012"), "");
  EXPECT_EQ(ClockText(""), "");
  // A month outside the table has no name, and nothing breaks.
  EXPECT_TRUE(std::regex_match(ClockText("20111322"), std::regex("\\w{3}  22 .* 2011")));
  EXPECT_FALSE(ClockText("99999999").empty());
  EXPECT_FALSE(ClockText("-9999-99").empty());
}

TEST(MonthNumberTest, NamesInAnyCase) {
  struct Case {
    const char* name;
    int number;
  } cases[] = {{"jan", 1}, {"JAN", 1}, {"Feb", 2},  {"sep", 9}, {"dec", 12},
               {"foo", 0}, {"", 0},    {"janx", 0}, {"j a", 0}, {"n f", 0}, {"Nov", 11},
               // A shorter name is searched for in the list as it stands: "an" ends "jan".
               {"an", 1},  {"c", 12}};
  for (const Case& c : cases) EXPECT_EQ(MonthNumber(c.name), c.number) << c.name;
}

TEST(IsDigitTextTest, DigitsAndBlanksOnly) {
  struct Case {
    const char* text;
    bool digits;
  } cases[] = {{"", true},    {"  ", true},  {"0123456789", true}, {"1 2", true},
               {"1a", false}, {"-1", false}, {"1,", false},        {"\t1", false}};
  for (const Case& c : cases) EXPECT_EQ(IsDigitText(c.text), c.digits) << c.text;
}

// The stamps that the expiry test reads from the date layouts mail systems write, today
// being 22 January 2011.
// What the reader takes from a text, each field as it was found; one reader reads them all,
// so each reading must also be untouched by the one before it.
TEST(DateReaderTest, StatesFieldsAndProblems) {
  using State = DateReading::State;
  constexpr std::uint8_t kDay = DateReading::kDayOutOfRange;
  constexpr std::uint8_t kMonth = DateReading::kMonthNotUnderstood;
  constexpr std::uint8_t kAhead = DateReading::kYearAhead;
  constexpr std::uint8_t kNegative = DateReading::kYearNegative;
  struct Case {
    const char* text;
    State state;
    std::uint8_t problems;
    const char* stamp;
    const char* date;
    const char* day;
    const char* month;
    const char* year;
  } cases[] = {
      {"Mon, 01 Jan 2001 12:00:00 +0000\r\n", State::kRead, 0, "20010101",
       "Mon, 01 Jan 2001 12:00:00 +0000", "01", "jan", "2001"},
      {"\t\"relay.host Mon\tJAN  1 12:00:00 99\"", State::kRead, 0, "19990101",
       "Mon JAN  1 12:00:00 99", "1", "jan", "99"},
      {"Jan  1 12:00:00 2001 [|r|]", State::kRead, 0, "20010101", "Sun Jan  1 12:00:00 2001",
       "1", "jan", "2001"},
      {"Mon Jan  1 12:00:00 2001 [|R||D|]", State::kDeleted, 0, "", "", "", "", ""},
      {" \"[|r|]\"\r\n", State::kNoDate, 0, "", "", "", "", ""},
      {"", State::kNoDate, 0, "", "", "", "", ""},
      // No weekday: nothing is left to read.
      {"x 1 Jan 2001", State::kRead, kDay | kMonth, "20000000", "", "", "", ""},
      {"Mon, 99 Foo 99999 99:99:99", State::kRead, kDay | kMonth | kAhead, "00000099",
       "Mon, 99 Foo 99999 99:99:99", "99", "foo", "99999"},
      {"Mon, 01 anf -5000 12:00:00", State::kRead, kMonth | kNegative, "00000001",
       "Mon, 01 anf -5000 12:00:00", "01", "anf", "-5000"},
      {"Sat, 22 Jan 2012 00:00:00", State::kRead, 0, "20120122", "Sat, 22 Jan 2012 00:00:00",
       "22", "jan", "2012"},
      {"Sat, 22 Jan 2013 00:00:00", State::kRead, kAhead, "00000122",
       "Sat, 22 Jan 2013 00:00:00", "22", "jan", "2013"},
      // Too few fields: each missing one answers all there are.
      {"Mon, 01 Jan", State::kRead, 0, "20000101", "Mon, 01 Jan", "01", "jan",
       "Mon, 01 Jan"},
  };
  DateReader reader;
  for (const Case& c : cases) {
    const DateReading reading = reader.Read(c.text, 2011);
    EXPECT_EQ(reading.state, c.state) << c.text;
    EXPECT_EQ(reading.problems, c.problems) << c.text;
    EXPECT_EQ(reading.stamp, c.stamp) << c.text;
    EXPECT_EQ(reading.date, c.date) << c.text;
    EXPECT_EQ(reading.day, c.day) << c.text;
    EXPECT_EQ(reading.month, c.month) << c.text;
    EXPECT_EQ(reading.year, c.year) << c.text;
  }
}

// The quick reading of the usual layout against the full one: texts in that layout and
// near it, each also with one character replaced at every place by characters that matter
// to the reading, must read alike in every part.
TEST(DateReaderTest, UsualLayoutReadsAsInFull) {
  const std::string texts[] = {
      "\n\tFri, 11 Dec 2009 08:03:15 +0000\n",
      "Mon, 1 Jan 2001",
      "sat, 31 dec 2012 00:00:00",
      "THR, 09 Sep 1900 x",
      "Tue, 00 Jan 2001 12:00:00",
      "Wed, 32 Feb 2001",
      "Sun, 10 Foo 2001",
      "Fri, 11 Dec 1899",
      "Fri, 11 Dec 2013",
      "Fri, 11 Dec 20091",
      "Fri, 11 Dec 2009,",
      "Fri,  11 Dec 2009",
      "Fri, 11 Dec 2009 [|d|]",
      "\"Fri, 11 Dec 2009\"\r\n",
      "Jan, 11 Dec 2009",
  };
  const char replacements[] = {' ', '\t', '0', '9', '[', ',', ':', '-', 'x', 'J', '\0'};
  DateReader quick;
  DateReader full;
  auto expect_alike = [&](const std::string& text) {
    const DateReading want = full.ReadInFull(text, 2011);
    const DateReading got = quick.Read(text, 2011);
    EXPECT_EQ(got.state, want.state) << text;
    EXPECT_EQ(got.problems, want.problems) << text;
    EXPECT_EQ(got.stamp, want.stamp) << text;
    EXPECT_EQ(got.date, want.date) << text;
    EXPECT_EQ(got.day, want.day) << text;
    EXPECT_EQ(got.month, want.month) << text;
    EXPECT_EQ(got.year, want.year) << text;
  };
  for (const std::string& text : texts) {
    expect_alike(text);
    for (std::size_t at = 0; at < text.size(); ++at) {
      for (char c : replacements) {
        std::string changed = text;
        changed[at] = c;
        expect_alike(changed);
      }
      expect_alike(text.substr(0, at));
    }
  }
}

TEST(MessageExpiredTest, StampsOfTheDateLayouts) {
  struct Case {
    const char* date;
    const char* stamp;
  } cases[] = {
      {"Mon, 01 Jan 2001 12:00:00 +0000", "20010101"},
      {"Mon Jan  1 12:00:00 2001", "20010101"},
      {"Jan  1 12:00:00 2001", "20010101"},
      {"Tue, 5 Feb 99 10:00:00 GMT", "19990205"},
      {"Fri, 3 Mar 101 1:00:00", "20010303"},
      {"Monday, 5 May 2003 1:00:00 +0000", "20030505"},
      {"Mon Jan  1 2001", "20010101"},
      {"Mon, 01 Jan", "20000101"},
      {"Thu, 1 Jan 60 10:00:00 GMT", "error"},
      {"Thu, 1 Jan 61 10:00:00 GMT", "19610101"},
      {"Thu, 1 Jan 01 10:00:00 GMT", "20010101"},
      {"1 Jan 2001 12:00:00 +0000", "error"},
      {"", "none"},
      {"Thr, 2 Dec 2010 08:00:00", "20101202"},
      {"relay.host Mon, 01 Jan 2001 12:00:00", "20010101"},
      {"\t\" Mon, 01 Jan 2001 12:00:00\"\r\n", "20010101"},
      {"Mon\tJan\t 1 12:00:00 2001\r\n", "20010101"},
      {"Mon Jan  1 12:00:00 2001 [|r|]", "20010101"},
      {"  [|r|]", "none"},
      {"Sat, 22 Jan 2012 00:00:00", "20120122"},
      {"Sat, 22 Jan 2013 00:00:00", "error"},
      {"Mon, 32 Jan 2001 12:00:00", "error"},
      {"Mon, 0 Jan 2001 12:00:00", "error"},
      {"Mon, 31 Foo 2001 12:00:00", "error"},
      {"Mon, 99 Foo 99999 99:99:99", "error"},
      {"Mon", "error"},
      // A year with text behind it is read by its value, not shifted out of the stamp.
      {"Mon, 01 Jan 2001, 12:00:00", "20010101"},
      {"Mon, 01 Jan -5000 12:00:00", "error"},
      // Pieces of the month run that are no month name.
      {"Mon, 01 anf 2001 12:00:00", "error"},
      {"Mon, 01 an 2001 12:00:00", "20010101"},
  };
  testing::CapturedConsole console;
  for (const Case& c : cases) {
    std::int32_t answer = MessageExpiredOn(c.date, 1, "C:\\POP\\JOHN.BAK", "20110122");
    std::string lines = ClockMasked(console.Take());
    EXPECT_EQ(ReportedStamp(lines), c.stamp) << c.date << "\n" << lines;
    if (std::string(c.stamp) == "error" || std::string(c.stamp) == "none") {
      EXPECT_EQ(answer, 0) << c.date;
    }
  }
}

TEST(MessageExpiredTest, EveryLineOfEachOutcome) {
  struct Case {
    const char* date;
    std::int16_t limit;
    std::int32_t answer;
    const char* lines;
  } cases[] = {
      {"Mon, 01 Jan 2001 12:00:00 +0000", 30, 3673,
       "[V]   Header date: \"Mon, 01 Jan 2001 12:00:00 +0000\" (20010101)\r\n"
       "[D] Date comparison shows difference as 3673 days\r\n"
       "[V]   is expired by 3673 days when it is compared to the current clock\r\n"
       "[V]     setting of \"Sat Jan 22 hh:mm:ss 2011\" (20110122)\r\n"},
      {"Fri Dec 31 23:59:59 2010\r\n", 30, 0,
       "[V]   Header date: \"Fri Dec 31 23:59:59 2010\" (20101231)\r\n"
       "[D] Date comparison shows difference as 22 days\r\n"
       "[V]   is not expired\r\n"},
      {"Fri, 21 Jan 2011 10:00:00", 1, 0,
       "[V]   Header date: \"Fri, 21 Jan 2011 10:00:00\" (20110121)\r\n"
       "[D] Date comparison shows difference as 1 day\r\n"
       "[V]   is not expired\r\n"},
      {"Mon, 99 Foo 99999 99:99:99", 30, 0,
       "[D] Day number is not in valid range: \"99\"\r\n"
       "[D] Month not understood: \"foo\"\r\n"
       "[V]   Message date is in the future?\r\n"
       "[V]   Error: Date format in message header does not match RFC821 or is invalid. "
       "[C:\\POP\\JOHN]\r\n"
       "[V]   Date=\"Mon, 99 Foo 99999 99:99:99\"\r\n"
       "[V]   Header date: \"Mon, 99 Foo 99999 99:99:99\" (00000099/20110122)\r\n"},
      {"x 1 Jan 2001\r\n", 30, 0,
       "[D] Day number is not in valid range: \"\"\r\n"
       "[D] Month not understood: \"\"\r\n"
       "[V]   Error: Date format in message header does not match RFC821 or is invalid. "
       "[C:\\POP\\JOHN]\r\n"
       "[V]   Date=\"\"\r\n"
       "[V]   Header date: \"x 1 Jan 2001\" (20000000/20110122)\r\n"},
      {" \"\"\r\n", 30, 0,
       "[D] No date found in header? [C:\\POP\\JOHN]\r\n"
       "[D] = \" \"\"??\"\r\n"},
      {"Mon Jan  1 12:00:00 2001 [|d|]", 30, -1, ""},
      {"Mon Jan  1 12:00:00 2001 [|r||D|]", 30, -1, ""},
      {"Mon Jan  1 12:00:00 2001 [|d|]", 0, 0, ""},
      {"Mon, 01 Jan 2001 12:00:00 +0000", 0, 0, ""},
      {"Mon, 01 Jan 2001 12:00:00 +0000", -5, 0, ""},
  };
  testing::CapturedConsole console;
  for (const Case& c : cases) {
    EXPECT_EQ(MessageExpiredOn(c.date, c.limit, "C:\\POP\\JOHN.BAK", "20110122"), c.answer)
        << c.date;
    EXPECT_EQ(ClockMasked(console.Take()), c.lines) << c.date;
  }
}

// The test a purge asks for every message keeps its memory from one date to the next: each
// answer and line must be those of MessageExpired alone, whatever came before.
TEST(MessageExpiredTest, OneTestForManyMessagesAnswersAsEachAlone) {
  const char* const dates[] = {
      "Mon, 01 Jan 2001 12:00:00 +0000",
      "\r\n\tMon, 01 Jan 2001 12:00:00 +0000 (a comment that makes the text long)\r\n",
      "Jan  1 12:00:00 2001",
      "Mon Jan  1 12:00:00 2001 [|r|]",
      "Mon Jan  1 12:00:00 2001 [|D|]",
      "x",
      "",
      "Mon, 99 Foo 99999 99:99:99",
      "relay.example.org Tue, 5 Feb 99 10:00:00 GMT",
      "Mon, 01 Jan",
  };
  for (const bool debug : {false, true}) {
    testing::CapturedConsole console(true, debug);
    ExpiryTest test;
    for (int round = 0; round < 2; ++round) {
      for (const char* date : dates) {
        for (std::int16_t limit : {std::int16_t{30}, std::int16_t{0}}) {
          const std::int32_t together = test(date, limit, "C:\\POP\\JOHN.BAK");
          const std::string together_lines = ClockMasked(console.Take());
          const std::int32_t alone = MessageExpired(date, limit, "C:\\POP\\JOHN.BAK");
          EXPECT_EQ(together, alone) << date;
          EXPECT_EQ(together_lines, ClockMasked(console.Take())) << date;
        }
      }
    }
  }
}

// A run without /V or /D takes a shorter way to the usual date: its answers must be those of
// the run that shows its lines, at the limit and around it, with markers, tabs and years
// ahead in the usual layout and out of it. Today is 20110122.
TEST(MessageExpiredTest, QuietAnswersAsTheRunThatShowsItsLines) {
  struct Case {
    const char* date;
    std::int16_t limit;
    std::int32_t answer;
  } cases[] = {
      {"Sat, 22 Dec 2010 12:00:00 +0000", 30, 31},
      {"Thu, 23 Dec 2010 12:00:00 +0000", 30, 0},
      {"\r\n\tWed, 22 Dec 2010 08:03:15 +0000\r\n", 30, 31},  // the weekday is not checked
      {"Mon, 1 Jan 2001 12:00:00 +0000", 3672, 3673},
      {"Mon, 1 Jan 2001 12:00:00 +0000", 3673, 0},
      {"Mon, 1 Jan 2001 12:00:00 +0000", 0, 0},
      {"Mon, 31 Feb 2001 12:00:00 +0000", 30, 3612},
      {"Sun, 1 Jan 2012 00:00:00", 30, 0},          // a year ahead: a date, of negative age
      {"Tue, 1 Jan 2013 00:00:00", 30, 0},          // two years ahead: no date
      {"Mon, 01 Jan 1899 12:00:00 +0000", 30, 0},   // 1899 taken as 3799
      {"Mon, 1 Jan 20011 12:00:00", 30, 0},
      {"Mon, 32 Jan 2001 12:00:00 +0000", 30, 0},
      {"Mon, 0 Jan 2001 12:00:00 +0000", 30, 0},
      {"Mon, 1 Jax 2001 12:00:00 +0000", 30, 0},
      {"Xyz, 1 Jan 2001 12:00:00", 30, 0},
      {"Mon, 1 Jan 2001 [|d|]", 30, -1},
      {"Mon, 1 Jan 2001 12:00:00 [|D|] +0000", 30, -1},
      {"Mon, 1 Jan 2001 12:00:00 [|r|]", 30, 3673},
      {"Mon, 1 Jan 2001 12:00:00\t+0000", 30, 3673},
      {"Mon, 1 Jan 2001\t12:00:00", 30, 3673},
      {"Mon, 1  Jan 2001 12:00:00", 30, 3673},
      {"Mon,  1 Jan 2001 12:00:00", 30, 3673},
      {"MON, 1 JAN 2001 12:00:00", 30, 3673},
      {"Mon, 1 Jan 2001", 30, 3673},
      {"\"Mon, 1 Jan 2001\"", 30, 3673},
      {"Mon Jan  1 12:00:00 2001", 30, 3673},
      {"", 30, 0},
  };
  for (const Case& c : cases) {
    for (const bool shown : {true, false}) {
      testing::CapturedConsole console(shown, shown);
      EXPECT_EQ(MessageExpiredOn(c.date, c.limit, "C:\\POP\\JOHN.BAK", "20110122"), c.answer)
          << c.date << ", limit " << c.limit << (shown ? ", lines shown" : "");
      if (!shown) {
        EXPECT_EQ(console.Take(), "") << c.date;
      }
    }
  }
}

// Ages around the limit, counted from the system date.
TEST(MessageExpiredTest, AgesAroundTheLimitFromToday) {
  struct Case {
    int days_ago;
    std::int16_t limit;
    std::int32_t answer;
  } cases[] = {{31, 30, 31}, {30, 30, 0}, {29, 30, 0},    {0, 1, 0},
               {-1, 1, 0},   {2, 1, 2},   {400, 30, 400}, {-400, 30, 0}};
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string today_text = base::SystemDate();
    chrono::sys_days today = chrono::year{std::stoi(today_text.substr(6, 4))} /
                             std::stoi(today_text.substr(0, 2)) /
                             std::stoi(today_text.substr(3, 2));
    std::int32_t answers[std::size(cases)];
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      chrono::year_month_day date{today - chrono::days{cases[i].days_ago}};
      std::string text = "Mon, " + std::to_string(static_cast<unsigned>(date.day())) + " " +
                         kMonths[static_cast<unsigned>(date.month()) - 1] + " " +
                         std::to_string(static_cast<int>(date.year())) + " 10:00:00 +0100";
      answers[i] = MessageExpired(text, cases[i].limit, "C:\\POP\\X.BAK");
    }
    // Midnight between the reads of the date: read again.
    if (base::SystemDate() != today_text) continue;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(answers[i], cases[i].answer)
          << cases[i].days_ago << " days ago, limit " << cases[i].limit;
    }
    return;
  }
  FAIL() << "the date kept changing";
}

TEST(MessageExpiredTest, YearsAheadOfTheRealYear) {
  int year = std::stoi(base::SystemDate().substr(6, 4));
  testing::CapturedConsole console;
  struct Case {
    int year;
    bool readable;
  } cases[] = {{year + 1, true}, {year + 2, false}};
  for (const Case& c : cases) {
    std::string text = "Sat, 1 Jan " + std::to_string(c.year) + " 00:00:00";
    EXPECT_EQ(MessageExpired(text, 30, "C:\\POP\\X.BAK"), 0) << text;
    EXPECT_EQ(ReportedStamp(ClockMasked(console.Take())),
              c.readable ? std::to_string(c.year) + "0101" : std::string("error"))
        << text;
  }
}

}  // namespace
}  // namespace boxmend::messages
