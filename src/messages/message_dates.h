// Message dates and ages: date stamps (yyyymmdd), day numbers, and the expiry test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace boxmend::messages {

// mm-dd-yyyy or mm/dd/yyyy (exactly 10 characters) to yyyymmdd; empty otherwise.
std::string DateStamp(std::string_view date_text);
// The Julian day number of a date stamp (2451545 for 20000101); 0 for a text that is not
// 8 characters long. Any 8 characters are taken: a month or day "00" enters the formula.
std::int32_t DayNumber(std::string_view stamp);
// "Www Mmm dd hh:mm:ss yyyy" for a stamp and the current time of day; empty for a text that
// is not 8 characters long. A month outside 01 to 12 leaves the month name empty.
std::string ClockText(std::string_view stamp);
// 1 to 12 for a month name ("jan" ... "dec", any case), 0 otherwise (also for an empty name).
int MonthNumber(std::string_view name);
// True when every character is a digit or a blank (also for an empty text).
bool IsDigitText(std::string_view text);

// Reading the date of a message, without a word printed. A date text is the date of a
// separator line ("Www Mmm dd hh:mm:ss yyyy", the server's markers in square brackets
// behind it) or of a Received: header ("Www, dd Mmm yyyy hh:mm:ss zone"), as the line
// holds it. It is read in this order, and the reading ends in one of three states:
//   1. NULs, blanks, tabs, line ends and double quotes go at both ends; tabs left inside
//      become blanks.
//   2. From the first '[' on stand the server's markers. "|d|" among them (any case) is a
//      deleted message: state kDeleted, and nothing more is read. Otherwise the markers go,
//      and the blanks before them.
//   3. Nothing left: state kNoDate.
//   4. Otherwise the state is kRead, whatever follows. A text that starts with a month
//      (a piece of "janfeb...dec", any case) is the separator layout without its weekday
//      and gets "Sun " in front. Words before the weekday ("sun" to "sat", or "thr") go: a
//      host name, a "Date:" left in; a text without a weekday ends up empty.
//   5. The fields are blank-separated (runs of blanks count as one; a text with fewer
//      fields than asked for answers all of them). A second field of digits and blanks
//      only is the day, and the third the month ("Www, dd Mmm ..."); otherwise the second
//      is the month and the third the day ("Www Mmm dd ..."). The year is the fourth field,
//      or the fifth when the fourth holds a ':' (the time of day), line ends and blanks cut
//      off behind it. A year below 1900 gets a century: 20 up to 60, 19 above.
//   6. Each field is checked: a day from 1 to 31; a month that is a month name and a piece
//      of the month run ("anf" is none); a year at most one ahead of this year and not
//      written negative. What fails is in problems; a reading without problems is a date.
// The stamp (yyyymmdd) is the last four digits of the year, the month's number and the last
// two characters of the day as written, zeros in front of a short part; a year or month that
// fails gives zeros, a day is taken as written even when it fails ("Mon, 99 Foo 99999" is
// 00000099).
struct DateReading {
  enum class State : std::uint8_t { kDeleted, kNoDate, kRead };
  // Bits of problems. kYearAhead and kYearNegative never come together.
  static constexpr std::uint8_t kDayOutOfRange = 1;
  static constexpr std::uint8_t kMonthNotUnderstood = 2;
  static constexpr std::uint8_t kYearAhead = 4;
  static constexpr std::uint8_t kYearNegative = 8;

  State state = State::kNoDate;
  // With kRead, views into the reader's memory, good until its next reading: the text as
  // taken apart (from the weekday on), the day and year fields as written and the month
  // field lower-cased.
  std::string_view date;
  std::string_view day;
  std::string_view month;
  std::string_view year;
  std::uint8_t problems = 0;
  std::string stamp;  // with kRead
};

// Reads date texts one after another; the memory one reading takes the text apart in serves
// the next, so the usual date costs no allocation.
class DateReader {
 public:
  // this_year is the year the date must not lie more than one year ahead of. The usual date
  // of a Received: header ("Www, d[d] Mmm yyyy ...", single blanks, a valid date) is read
  // without taking it apart; every other text is read in full.
  DateReading Read(std::string_view date_text, double this_year);
  // Read, every text read in full (the same answers; the tests compare the two).
  DateReading ReadInFull(std::string_view date_text, double this_year);

 private:
  // The reading of a text in the usual layout, read as ReadInFull reads it; false for any
  // other text.
  bool ReadUsual(std::string_view date_text, double this_year, DateReading& reading);

  std::string work_;  // the text taken apart
  // The second, third and year fields when the text has too few fields.
  std::string second_;
  std::string third_;
  std::string year_;
  std::string month_;  // lower-cased
};

// The judgement of a date text read as DateReader reads it. 0: not expired (or age_limit
// below 1, or a date that is not read: no date, or one with problems); the age in days when
// it is greater than age_limit; -1 when the text carries a deleted marker. Today is the
// system date. mailbox_label is the path of the mailbox's rewrite file; its lines show it
// without the dot and extension. Writes the verbose and debug lines of the decision: for a
// date with problems, a debug line for each (a year ahead is a verbose line) and three
// verbose lines showing the texts; for a date, the header date, the age and the verdict.
std::int32_t MessageExpired(std::string_view date_text, std::int16_t age_limit,
                            std::string_view mailbox_label);
// MessageExpired with today given as a date stamp (yyyymmdd) instead of the system date.
std::int32_t MessageExpiredOn(std::string_view date_text, std::int16_t age_limit,
                              std::string_view mailbox_label, std::string_view today_stamp);

// MessageExpired for one message after another, as a purge asks it: the same answers and
// lines, but the system date is asked again only when the clock's second has moved on, and
// the memory that one test takes the date text apart in serves the next.
class ExpiryTest {
 public:
  std::int32_t operator()(std::string_view date_text, std::int16_t age_limit,
                          std::string_view mailbox_label);

  // Today's date stamp with what the test takes from it.
  struct Today {
    static Today Of(std::string_view stamp);
    std::string stamp;
    std::int32_t day_number = 0;
    double year = 0;
  };

 private:
  std::int64_t second_ = 0;  // the clock's second that today_ was taken in
  Today today_;
  DateReader reader_;
};

}  // namespace boxmend::messages
