// Message dates and ages: date stamps (yyyymmdd), day numbers, and the expiry test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace boxmend::messages {

// mm-dd-yyyy or mm/dd/yyyy (exactly 10 characters) to yyyymmdd; empty otherwise.
std::string DateStamp(std::string_view date_text);
// The Julian day number of a date stamp; 0 for a text that is not 8 characters long.
std::int32_t DayNumber(std::string_view stamp);
// "Www Mmm dd hh:mm:ss yyyy" for a stamp and the current time of day; empty for a bad stamp.
std::string ClockText(std::string_view stamp);
// 1 to 12 for a month name ("jan" ... "dec", any case), 0 otherwise.
int MonthNumber(std::string_view name);
// True when every character is a digit or a blank (also for an empty text).
bool IsDigitText(std::string_view text);

// 0: not expired (or age_limit below 1, or an unreadable date); the age in days when it is
// greater than age_limit; -1 when the text carries a deleted marker.
std::int32_t MessageExpired(std::string_view date_text, std::int16_t age_limit,
                            std::string_view mailbox_label);

}  // namespace boxmend::messages
