// The reading of arbitrary date texts on its own: a reader that has read another text first
// reads as a fresh one does, a reading without problems is a date of this or an earlier
// year, the quick reading of the usual layout reads as the full reading, and the expiry test
// judges exactly what the reading says, whether its lines are shown or not.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/run_options.h"
#include "base/text_value.h"
#include "fuzz_support.h"
#include "messages/message_dates.h"

namespace {

using boxmend::messages::DateReading;

bool SameReading(const DateReading& a, const DateReading& b) {
  return a.state == b.state && a.problems == b.problems && a.stamp == b.stamp &&
         a.date == b.date && a.day == b.day && a.month == b.month && a.year == b.year;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace boxmend;
  fuzzing::QuietConsole();
  if (size < 2) return 0;
  const int this_year = 1990 + data[0];
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::string before = text.substr(0, data[1] % (text.size() + 1)) + " 1 Jan 2001";

  messages::DateReader fresh;
  const DateReading reading = fresh.Read(text, this_year);
  messages::DateReader used;
  used.Read(before, this_year);
  if (!SameReading(used.Read(text, this_year), reading)) __builtin_trap();
  // The quick reading of the usual layout answers what the full reading does.
  if (!SameReading(messages::DateReader().ReadInFull(text, this_year), reading)) __builtin_trap();

  if (reading.state != DateReading::State::kRead) {
    if (reading.problems != 0 || !reading.stamp.empty()) __builtin_trap();
  } else {
    if (reading.stamp.size() != 8) __builtin_trap();
    for (char c : reading.month) {
      if (c >= 'A' && c <= 'Z') __builtin_trap();
    }
    if ((reading.problems & DateReading::kYearAhead) != 0 &&
        (reading.problems & DateReading::kYearNegative) != 0) {
      __builtin_trap();
    }
    if (reading.problems == 0) {
      const int month = messages::MonthNumber(reading.month);
      if (month < 1 || month > 12 || std::stoi(reading.stamp.substr(4, 2)) != month) {
        __builtin_trap();
      }
      const std::string_view year = std::string_view(reading.stamp).substr(0, 4);
      if (!messages::IsDigitText(year) || year.find(' ') != std::string_view::npos) {
        __builtin_trap();
      }
      const double day = base::TextValue(reading.day);
      if (day < 1 || day > 31) __builtin_trap();
    }
  }

  // The judge answers from the reading alone.
  base::Options.Verbose = true;
  base::Options.Debug = true;
  const std::string today = std::to_string(this_year) + "0122";
  const std::int32_t answer = messages::MessageExpiredOn(text, 1, "C:\\POP\\X.BAK", today);
  std::int32_t expected = 0;
  if (reading.state == DateReading::State::kDeleted) {
    expected = -1;
  } else if (reading.state == DateReading::State::kRead && reading.problems == 0) {
    const std::int32_t age = messages::DayNumber(today) - messages::DayNumber(reading.stamp);
    expected = age > 1 ? age : 0;
  }
  if (answer != expected) __builtin_trap();
  // With no line to show, the judge answers the same.
  base::Options.Verbose = false;
  base::Options.Debug = false;
  if (messages::MessageExpiredOn(text, 1, "C:\\POP\\X.BAK", today) != answer) __builtin_trap();
  return 0;
}
