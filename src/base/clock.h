// The system clock, in the host's local time.
#pragma once

#include <cstdint>
#include <string>

namespace boxmend::base {

// Today's date as mm-dd-yyyy.
std::string SystemDate();
// The time of day as hh:mm:ss.
std::string TimeOfDay();
// Seconds since midnight, with fractions.
double SecondsSinceMidnight();
// The clock's second (seconds since 1970) as the system's last clock tick has it: a few
// nanoseconds to ask, so a caller can ask it for every message and read the date only when
// it has moved on. It may stand up to a tick (a few milliseconds) behind the exact time.
std::int64_t ClockSecond();

}  // namespace boxmend::base
