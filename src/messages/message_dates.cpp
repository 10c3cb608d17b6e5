// Placeholder until this unit is built.
#include "messages/message_dates.h"

namespace boxmend::messages {
std::string DateStamp(std::string_view) { return ""; }
std::int32_t DayNumber(std::string_view) { return 0; }
std::string ClockText(std::string_view) { return ""; }
int MonthNumber(std::string_view) { return 0; }
bool IsDigitText(std::string_view) { return true; }
std::int32_t MessageExpired(std::string_view, std::int16_t, std::string_view) { return 0; }
}  // namespace boxmend::messages
