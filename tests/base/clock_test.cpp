#include "base/clock.h"

#include <time.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace boxmend::base {
namespace {

// Sets TZ for one test and puts the old value back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) {
      old_ = old;
      had_ = true;
    }
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// Read from the exact clock, as the clock under test is: time() answers the second of the
// last tick, which can stand behind it, so that a reading between two equal expectations
// could already show the next second.
std::string Expected(const char* layout) {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm local {};
  ::localtime_r(&now.tv_sec, &local);
  char text[32];
  ::strftime(text, sizeof text, layout, &local);
  return text;
}

// The clock and the expectation are read a moment apart; a second that ticks over in
// between is read again.
template <typename Read>
void ExpectSameMoment(const char* layout, Read read) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string before = Expected(layout);
    std::string got = read();
    if (before == Expected(layout)) {
      EXPECT_EQ(got, before);
      return;
    }
  }
  FAIL() << "the clock kept changing";
}

TEST(ClockTest, DateAndTimeInTheHostsLocalZone) {
  const char* zones[] = {"UTC", "<+14>-14", "<-11>11", "<+0530>-5:30"};
  for (const char* zone : zones) {
    SCOPED_TRACE(zone);
    ZoneGuard guard(zone);
    ExpectSameMoment("%m-%d-%Y", SystemDate);
    ExpectSameMoment("%H:%M:%S", TimeOfDay);
  }
}

TEST(ClockTest, SecondsSinceMidnightFollowTheZone) {
  double utc = 0;
  double ahead = 0;
  {
    ZoneGuard guard("UTC");
    utc = SecondsSinceMidnight();
  }
  {
    ZoneGuard guard("<+14>-14");
    ahead = SecondsSinceMidnight();
  }
  for (double seconds : {utc, ahead}) {
    EXPECT_GE(seconds, 0.0);
    EXPECT_LT(seconds, 86400.0);
  }
  double shift = std::fmod(ahead - utc + 86400.0, 86400.0);
  EXPECT_NEAR(shift, 14 * 3600.0, 2.0);
}

TEST(ClockTest, SecondsSinceMidnightAgreeWithTimeOfDay) {
  ZoneGuard guard("UTC");
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string time_of_day = TimeOfDay();
    double seconds = SecondsSinceMidnight();
    if (TimeOfDay() != time_of_day) continue;
    int whole = std::stoi(time_of_day.substr(0, 2)) * 3600 +
                std::stoi(time_of_day.substr(3, 2)) * 60 + std::stoi(time_of_day.substr(6, 2));
    EXPECT_GE(seconds, whole);
    EXPECT_LT(seconds, whole + 1);
    return;
  }
  FAIL() << "the clock kept changing";
}

}  // namespace
}  // namespace boxmend::base
