#include "messages/message_dates.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "base/clock.h"
#include "base/console.h"
#include "base/run_options.h"
#include "base/text_helpers.h"
#include "base/text_value.h"

namespace boxmend::messages {
namespace {

constexpr std::string_view kMonthRun = "janfebmaraprmayjunjulaugsepoctnovdec";
constexpr std::string_view kMonthList = "jan feb mar apr may jun jul aug sep oct nov dec ";
// "thr" is what some mailers write for Thursday.
constexpr std::string_view kWeekdayList = "sun mon tue wed thu thr fri sat ";
constexpr std::string_view kDisplayWeekdays = "MonTueWedThuFriSatSun";
constexpr std::string_view kDisplayMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";

using base::LowerAsciiChar;

constexpr std::uint32_t NameKey(char a, char b, char c) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8 |
         static_cast<unsigned char>(c);
}

// The names of a list of three-letter names, each followed by a blank, as numbers.
template <std::size_t kCount>
constexpr std::array<std::uint32_t, kCount> NameKeys(std::string_view list) {
  std::array<std::uint32_t, kCount> keys{};
  for (std::size_t at = 0; at < kCount; ++at) {
    keys[at] = NameKey(list[at * 4], list[at * 4 + 1], list[at * 4 + 2]);
  }
  return keys;
}

constexpr std::array<std::uint32_t, 12> kMonthKeys = NameKeys<12>(kMonthList);
constexpr std::array<std::uint32_t, 8> kWeekdayKeys = NameKeys<8>(kWeekdayList);

// True when the first three characters of text, lower-cased, are a name of the weekday
// list: what ListHoldsStart answers for a text of three characters or more.
bool StartsWithWeekday(std::string_view text) {
  const std::uint32_t key =
      NameKey(LowerAsciiChar(text[0]), LowerAsciiChar(text[1]), LowerAsciiChar(text[2]));
  bool found = false;
  for (const std::uint32_t day : kWeekdayKeys) found |= day == key;
  return found;
}

// Lower-cased into to.
void LowerInto(std::string_view text, std::string& to) {
  to.assign(text);
  for (char& c : to) c = LowerAsciiChar(c);
}

std::string Lower(std::string_view text) {
  std::string lower;
  LowerInto(text, lower);
  return lower;
}

// Appends the last count characters of count zeros followed by text.
void AppendLastOfZeros(std::string& to, std::string_view text, std::size_t count) {
  if (text.size() < count) to.append(count - text.size(), '0');
  to.append(text.size() > count ? text.substr(text.size() - count) : text);
}

// True when list holds the first three characters of text (all of it when shorter),
// lower-cased, followed by a blank when asked.
bool ListHoldsStart(std::string_view list, std::string_view text, bool blank_after) {
  char key[4];
  std::size_t size = std::min<std::size_t>(text.size(), 3);
  for (std::size_t i = 0; i < size; ++i) key[i] = LowerAsciiChar(text[i]);
  if (blank_after) key[size++] = ' ';
  return list.find(std::string_view(key, size)) != std::string_view::npos;
}

int StampPart(std::string_view stamp, std::size_t from, std::size_t count) {
  return base::RoundedInt16(base::TextValue(stamp.substr(from, count)));
}

bool IsTrimmed(char c) {
  return c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '"';
}

// Header lines arrive with their line end, often quoted or indented.
void TrimDateText(std::string_view text, std::string& work) {
  while (!text.empty() && IsTrimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsTrimmed(text.back())) text.remove_suffix(1);
  work.assign(text);
  for (char& c : work) {
    if (c == '\t') c = ' ';
  }
}

// True when text holds marker (lower case) from position from on, in any case.
bool HoldsFrom(std::string_view text, std::size_t from, std::string_view marker) {
  for (std::size_t at = from; at + marker.size() <= text.size(); ++at) {
    std::size_t i = 0;
    while (i < marker.size() && LowerAsciiChar(text[at + i]) == marker[i]) ++i;
    if (i == marker.size()) return true;
  }
  return false;
}

std::string_view WithoutTrailing(std::string_view text, std::string_view characters) {
  while (!text.empty() && characters.find(text.back()) != std::string_view::npos) {
    text.remove_suffix(1);
  }
  return text;
}

// Skips the words in front of the weekday: a host name, a "Date:" left in, and so on.
// "Monday" counts as "mon"; a text without a weekday ends up empty.
void SkipToWeekday(std::string& work) {
  while (!work.empty() &&
         !ListHoldsStart(kWeekdayList, work, true)) {
    std::size_t blank = work.find(' ');
    if (blank == std::string::npos) {
      work.clear();
    } else {
      std::size_t next = work.find_first_not_of(' ', blank);
      work.erase(0, next == std::string::npos ? work.size() : next);
    }
  }
}

// GetField(text, n) as a view into text when text has n fields; spare holds the answer
// otherwise. Each message's date is taken apart, so no string is built for the usual case.
std::string_view FieldOf(std::string_view text, int n, std::string& spare) {
  if (const std::optional<std::string_view> field = base::GetFieldView(text, n)) return *field;
  spare = base::GetField(text, n);
  return spare;
}

std::string_view YearField(std::string_view work, int n, std::string& spare) {
  return WithoutTrailing(FieldOf(work, n, spare), "\n\r ");
}

}  // namespace

std::string DateStamp(std::string_view date_text) {
  if (date_text.size() != 10) return "";
  std::string stamp(date_text.substr(6, 4));
  stamp.append(date_text.substr(0, 2));
  stamp.append(date_text.substr(3, 2));
  return stamp;
}

namespace {

std::int32_t DayNumberOf(std::int32_t year, std::int32_t month, std::int32_t day) {
  std::int32_t a = (month - 14) / 12;
  return day - 32075 + 1461 * (year + 4800 + a) / 4 + 367 * (month - 2 - 12 * a) / 12 -
         3 * ((year + 4900 + a) / 100) / 4;
}

}  // namespace

std::int32_t DayNumber(std::string_view stamp) {
  if (stamp.size() != 8) return 0;
  std::int32_t year = 0;
  std::int32_t month = 0;
  std::int32_t day = 0;
  if (std::all_of(stamp.begin(), stamp.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Digits only, as every stamp made from a date is: their values as written.
    for (std::size_t at = 0; at < 8; ++at) {
      std::int32_t& part = at < 4 ? year : at < 6 ? month : day;
      part = part * 10 + (stamp[at] - '0');
    }
  } else {
    year = StampPart(stamp, 0, 4);
    month = StampPart(stamp, 4, 2);
    day = StampPart(stamp, 6, 2);
  }
  return DayNumberOf(year, month, day);
}

std::string ClockText(std::string_view stamp) {
  if (stamp.size() != 8) return "";
  int year = StampPart(stamp, 0, 4);
  int month = StampPart(stamp, 4, 2);
  int day = StampPart(stamp, 6, 2);
  // Zeller's congruence with March as month 1; January and February belong to the year
  // before. The single-precision constants are the ones the weekday has always come from.
  int m = month - 2;
  int y = year;
  if (m < 1 || m > 10) {
    m += 12;
    y -= 1;
  }
  int century = y / 100;
  int year_of_century = y % 100;
  int month_term = static_cast<int>(std::trunc(2.6f * static_cast<float>(m) - 0.19f));
  auto w = static_cast<std::int16_t>(day + month_term + year_of_century + year_of_century / 4 +
                                     century / 4 - 2 * century);
  while (w < 0) w = static_cast<std::int16_t>(w + 98);
  w = static_cast<std::int16_t>(w % 7);
  if (w == 0) w = 7;
  std::string text(kDisplayWeekdays.substr(static_cast<std::size_t>(w - 1) * 3, 3));
  text += ' ';
  if (month >= 1 && month <= 12) {
    text.append(kDisplayMonths.substr(static_cast<std::size_t>(month - 1) * 3, 3));
  }
  text += ' ';
  text.append(stamp.substr(6, 2));
  text += ' ';
  text += base::TimeOfDay();
  text += ' ';
  text.append(stamp.substr(0, 4));
  return text;
}

int MonthNumber(std::string_view name) {
  // An empty name would find the first blank of the list; it is no month.
  if (name.empty()) return 0;
  // Three characters and the blank behind them can only stand at a name's place of the
  // list, so a name of three is looked up without building the search text.
  // Each name is compared as one number, all twelve of them: a branch per name would be
  // mispredicted on most dates.
  if (name.size() == 3) {
    const std::uint32_t key = NameKey(LowerAsciiChar(name[0]), LowerAsciiChar(name[1]),
                                      LowerAsciiChar(name[2]));
    int number = 0;
    for (std::size_t month = 0; month < kMonthKeys.size(); ++month) {
      if (kMonthKeys[month] == key) number = static_cast<int>(month + 1);
    }
    return number;
  }
  std::size_t found = kMonthList.find(Lower(name) + " ");
  if (found == std::string_view::npos) return 0;
  return static_cast<int>((found + 1) / 4 + 1);
}

bool IsDigitText(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && (c < '0' || c > '9')) return false;
  }
  return true;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The trimmed text of a date in the usual layout, "Www, d[d] Mmm yyyy" and anything behind a
// blank, with its parts: empty when the text has another layout, or its parts are no date
// that the full reading reads without problems (a weekday name, a day from 1 to 31, a month
// name, a year from 1900 to one year ahead).
struct UsualParts {
  std::string_view text;
  std::size_t day_size = 0;  // the day at 5, the month behind it and its blank, the year
  int day = 0;
  int month = 0;
  int year = 0;
};

UsualParts UsualPartsOf(std::string_view date_text, double this_year) {
  std::string_view text = date_text;
  while (!text.empty() && IsTrimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsTrimmed(text.back())) text.remove_suffix(1);
  // The shortest: "Www, d Mmm yyyy".
  if (text.size() < 15 || text[3] != ',' || text[4] != ' ' || !IsDigit(text[5])) return {};
  const std::size_t day_size = IsDigit(text[6]) ? 2 : 1;
  const std::size_t month_at = 6 + day_size;
  const std::size_t year_at = month_at + 4;
  if (text[month_at - 1] != ' ' || text.size() < year_at + 4 || text[year_at - 1] != ' ' ||
      (text.size() > year_at + 4 && text[year_at + 4] != ' ')) {
    return {};
  }
  if (!StartsWithWeekday(text)) return {};
  // Markers and tabs change how the text is taken apart. The weekday, the day, the month and
  // the year are checked to be letters, digits and single blanks, so only what follows the
  // year can hold one. (Two searches: find_first_of would search the set once for every
  // character.)
  const std::string_view rest = text.substr(year_at + 4);
  if (rest.find('[') != std::string_view::npos || rest.find('\t') != std::string_view::npos) {
    return {};
  }
  const int day = day_size == 1 ? text[5] - '0' : (text[5] - '0') * 10 + (text[6] - '0');
  const int month = MonthNumber(text.substr(month_at, 3));
  int year = 0;
  for (std::size_t at = year_at; at < year_at + 4; ++at) {
    if (!IsDigit(text[at])) return {};
    year = year * 10 + (text[at] - '0');
  }
  if (day < 1 || day > 31 || month == 0 || year < 1900 || year > this_year + 1) return {};
  return {text, day_size, day, month, year};
}

}  // namespace

bool DateReader::ReadUsual(std::string_view date_text, double this_year, DateReading& reading) {
  const UsualParts parts = UsualPartsOf(date_text, this_year);
  if (parts.text.empty()) return false;
  work_.assign(parts.text);
  const std::string_view work = work_;
  const std::size_t month_at = 6 + parts.day_size;
  reading.state = DateReading::State::kRead;
  reading.date = work;
  reading.day = work.substr(5, parts.day_size);
  LowerInto(work.substr(month_at, 3), month_);
  reading.month = month_;
  reading.year = work.substr(month_at + 4, 4);
  reading.stamp.assign(reading.year);
  reading.stamp += static_cast<char>('0' + parts.month / 10);
  reading.stamp += static_cast<char>('0' + parts.month % 10);
  if (parts.day_size == 1) reading.stamp += '0';
  reading.stamp.append(reading.day);
  return true;
}

DateReading DateReader::Read(std::string_view date_text, double this_year) {
  DateReading reading;
  if (ReadUsual(date_text, this_year, reading)) return reading;
  return ReadInFull(date_text, this_year);
}

DateReading DateReader::ReadInFull(std::string_view date_text, double this_year) {
  DateReading reading;
  std::string& work = work_;
  TrimDateText(date_text, work);

  // The separator line carries the server's markers in square brackets after the date.
  std::size_t bracket = work.find('[');
  if (bracket != std::string::npos) {
    if (HoldsFrom(work, bracket, "|d|")) {
      reading.state = DateReading::State::kDeleted;
      return reading;
    }
    // The text before the markers; assign copes with a source inside the string itself.
    work.assign(base::TrimmedBlanks(std::string_view(work).substr(0, bracket)));
  }
  if (work.empty()) {
    reading.state = DateReading::State::kNoDate;
    return reading;
  }
  reading.state = DateReading::State::kRead;

  // A date that starts with its month is the separator layout without its weekday.
  if (ListHoldsStart(kMonthRun, work, false)) {
    work.insert(0, "Sun ");
  }
  SkipToWeekday(work);
  reading.date = work;

  // The fields are views into work, or into the spares when work has too few of them.
  const std::string_view second = FieldOf(work, 2, second_);
  if (IsDigitText(second)) {  // Www, dd Mmm yyyy hh:mm:ss zone
    // Digits and blanks only, which lower-casing leaves as they are.
    reading.day = second;
    LowerInto(FieldOf(work, 3, third_), month_);
  } else {  // Www Mmm dd hh:mm:ss yyyy
    LowerInto(second, month_);
    reading.day = FieldOf(work, 3, third_);
  }
  reading.month = month_;

  const double day = base::TextValue(reading.day);
  if (day < 1 || day > 31) reading.problems |= DateReading::kDayOutOfRange;
  std::string month_digits;
  const int month = MonthNumber(month_);
  // A piece of the month run that is no month name ("anf") is not understood either.
  if (month_.empty() || kMonthRun.find(month_) == std::string_view::npos || month == 0) {
    reading.problems |= DateReading::kMonthNotUnderstood;
  } else {
    month_digits = {static_cast<char>('0' + month / 10), static_cast<char>('0' + month % 10)};
  }

  reading.year = YearField(work, 4, year_);
  if (reading.year.find(':') != std::string_view::npos) reading.year = YearField(work, 5, year_);
  const double written_year = base::TextValue(reading.year);
  double year = written_year;
  if (year < 1900) year += year <= 60 ? 2000 : 1900;
  std::string year_digits;
  if (year > this_year + 1) {
    reading.problems |= DateReading::kYearAhead;
  } else if (written_year < 0) {
    // No mailer writes a negative year; taken as written it would turn into some year of
    // the past and expire the message.
    reading.problems |= DateReading::kYearNegative;
  } else {
    // The year is written from its value, so that text behind the digits ("2001,") cannot
    // push the digits out of the stamp and make an old year of a new one.
    year_digits = base::PlainNumber(static_cast<std::int64_t>(year));
  }

  AppendLastOfZeros(reading.stamp, year_digits, 4);
  AppendLastOfZeros(reading.stamp, month_digits, 2);
  AppendLastOfZeros(reading.stamp, reading.day, 2);
  return reading;
}

namespace {

// The expiry test of a date as reader reads it, with the lines that show the decision.
std::int32_t Expired(std::string_view date_text, std::int16_t age_limit,
                     std::string_view mailbox_label, const ExpiryTest::Today& today,
                     DateReader& reader) {
  if (age_limit < 1) return 0;
  // The lines are only built when they are shown: a purge judges every message.
  const bool verbose = base::Options.Verbose;
  const bool debug = base::Options.Debug;
  if (!verbose && !debug) {
    // With no line to show, the usual date needs nothing but its day number, the same
    // number its stamp gives (and no reading is made for it, nor its stamp's string).
    const UsualParts parts = UsualPartsOf(date_text, today.year);
    if (!parts.text.empty()) {
      const std::int32_t age =
          today.day_number - DayNumberOf(parts.year, parts.month, parts.day);
      return age > age_limit ? age : 0;
    }
  }
  const DateReading reading = verbose || debug ? reader.Read(date_text, today.year)
                                               : reader.ReadInFull(date_text, today.year);
  if (reading.state == DateReading::State::kDeleted) return -1;
  const std::string_view today_stamp = today.stamp;
  const std::string_view label =
      mailbox_label.substr(0, mailbox_label.size() > 4 ? mailbox_label.size() - 4 : 0);
  if (reading.state == DateReading::State::kNoDate) {
    if (debug) {
      base::DebugLine("No date found in header? [" + std::string(label) + "]");
      base::DebugLine("= " + base::Quoted(date_text));
    }
    return 0;
  }

  if (reading.problems != 0) {
    if (debug && (reading.problems & DateReading::kDayOutOfRange) != 0) {
      base::DebugLine("Day number is not in valid range: " + base::Quoted(reading.day));
    }
    if (debug && (reading.problems & DateReading::kMonthNotUnderstood) != 0) {
      base::DebugLine("Month not understood: " + base::Quoted(reading.month));
    }
    if ((reading.problems & DateReading::kYearAhead) != 0) {
      base::VerboseLine("  Message date is in the future?");
    }
    if (debug && (reading.problems & DateReading::kYearNegative) != 0) {
      base::DebugLine("Year is not in valid range: " + base::Quoted(reading.year));
    }
    if (verbose) {
      base::VerboseLine(
          "  Error: Date format in message header does not match RFC821 or is invalid. [" +
          std::string(label) + "]");
      base::VerboseLine("  Date=" + base::Quoted(reading.date));
      base::VerboseLine("  Header date: " +
                          base::Quoted(WithoutTrailing(date_text, "\r\n")) + " (" +
                          reading.stamp + "/" + std::string(today_stamp) + ")");
    }
    return 0;
  }

  if (verbose) {
    base::VerboseLine("  Header date: " +
                        base::Quoted(WithoutTrailing(reading.date, "\r\n")) + " (" +
                        reading.stamp + ")");
  }
  std::int32_t age = today.day_number - DayNumber(reading.stamp);
  if (debug) {
    base::DebugLine("Date comparison shows difference as" + base::NumberText(age) + " day" +
                      base::Choose(age != 1, "s", ""));
  }
  if (age > age_limit) {
    if (verbose) {
      base::VerboseLine("  is expired by" + base::NumberText(age) + " day" +
                          base::Choose(age > 1, "s", "") +
                          " when it is compared to the current clock");
      base::VerboseLine("    setting of " + base::Quoted(ClockText(today_stamp)) + " (" +
                          std::string(today_stamp) + ")");
    }
    return age;
  }
  base::VerboseLine("  is not expired");
  return 0;
}

}  // namespace

std::int32_t MessageExpired(std::string_view date_text, std::int16_t age_limit,
                            std::string_view mailbox_label) {
  return MessageExpiredOn(date_text, age_limit, mailbox_label, DateStamp(base::SystemDate()));
}

ExpiryTest::Today ExpiryTest::Today::Of(std::string_view stamp) {
  return {std::string(stamp), DayNumber(stamp), base::TextValue(stamp.substr(0, 4))};
}

std::int32_t MessageExpiredOn(std::string_view date_text, std::int16_t age_limit,
                              std::string_view mailbox_label, std::string_view today_stamp) {
  DateReader reader;
  return Expired(date_text, age_limit, mailbox_label, ExpiryTest::Today::Of(today_stamp), reader);
}

std::int32_t ExpiryTest::operator()(std::string_view date_text, std::int16_t age_limit,
                                    std::string_view mailbox_label) {
  if (age_limit < 1) return 0;
  // Today's date only changes with the clock's second. The date is asked for every message,
  // so that a run that goes past midnight judges the later ones by the new day; the second
  // costs a few nanoseconds to ask, the date a conversion to local time.
  const std::int64_t second = base::ClockSecond();
  if (today_.stamp.empty() || second != second_) {
    today_ = Today::Of(DateStamp(base::SystemDate()));
    second_ = second;
  }
  return Expired(date_text, age_limit, mailbox_label, today_, reader_);
}

}  // namespace boxmend::messages
