// Placeholder until this unit is built.
#include "driver/clock.h"

namespace boxmend::driver {
std::string SystemDate() { return "01-01-2000"; }
std::string TimeOfDay() { return "00:00:00"; }
double SecondsSinceMidnight() { return 0; }
}  // namespace boxmend::driver
