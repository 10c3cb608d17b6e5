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

// 0: not expired (or age_limit below 1, or an unreadable date); the age in days when it is
// greater than age_limit; -1 when the text carries a deleted marker. Today is the system
// date. mailbox_label is the path of the mailbox's rewrite file; its lines show it without
// the dot and extension. Writes the verbose and debug lines of the decision.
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
  std::string work_;
};

}  // namespace boxmend::messages
