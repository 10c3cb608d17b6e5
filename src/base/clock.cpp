#include "base/clock.h"

#include <time.h>

#include <cstdio>

namespace boxmend::base {
namespace {

// The host's local time now, with the nanoseconds of the second. The zone is read once;
// whoever changes TZ later calls tzset, as for any other use of local time. (Reading it on
// every call would cost a read of /etc/localtime for every message date.)
struct tm LocalNow(long* nanoseconds = nullptr) {
  static const bool zone_read = (::tzset(), true);
  (void)zone_read;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm local {};
  ::localtime_r(&now.tv_sec, &local);
  if (nanoseconds != nullptr) *nanoseconds = now.tv_nsec;
  return local;
}

}  // namespace

std::string SystemDate() {
  struct tm local = LocalNow();
  char text[32];
  std::snprintf(text, sizeof text, "%02d-%02d-%04d", local.tm_mon + 1, local.tm_mday,
                local.tm_year + 1900);
  return text;
}

std::string TimeOfDay() {
  struct tm local = LocalNow();
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min,
                local.tm_sec);
  return text;
}

double SecondsSinceMidnight() {
  long nanoseconds = 0;
  struct tm local = LocalNow(&nanoseconds);
  return local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec +
         static_cast<double>(nanoseconds) / 1e9;
}

std::int64_t ClockSecond() {
  // time() reads the second the kernel keeps for its clock ticks, without asking the clock
  // hardware: about a tenth of what an exact reading costs.
  return static_cast<std::int64_t>(::time(nullptr));
}

}  // namespace boxmend::base
