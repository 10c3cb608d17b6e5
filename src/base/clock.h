// The system clock, in the host's local time.
#pragma once

#include <string>

namespace boxmend::base {

// Today's date as mm-dd-yyyy.
std::string SystemDate();
// The time of day as hh:mm:ss.
std::string TimeOfDay();
// Seconds since midnight, with fractions.
double SecondsSinceMidnight();

}  // namespace boxmend::base
