/*
 * Scans decimal text once, left to right, into a double, and narrows doubles to 16 bits by
 * settling the fraction before clamping.
 */
#include "base/text_value.h"

#include <cmath>

namespace boxmend::base {

double TextValue(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  double value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + (text[i] - '0');
    ++i;
  }
  if (i < text.size() && text[i] == '.') {
    double scale = 0.1;
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      value += (text[i] - '0') * scale;
      scale /= 10;
    }
  }
  // A run of over 300 digits can reach infinity; the result is kept finite.
  if (std::isinf(value)) value = 1e300;
  return negative ? -value : value;
}

namespace {
std::int16_t Clamp16(double value) {
  // Limits come before the cast, because converting an out-of-range double is undefined.
  if (value >= 32767) return 32767;
  if (value <= -32768) return -32768;
  return static_cast<std::int16_t>(value);
}
}  // namespace

std::int16_t TruncatedInt16(double value) { return Clamp16(std::trunc(value)); }

// In the default rounding mode ties go to even: 2.5 gives 2, 3.5 gives 4.
std::int16_t RoundedInt16(double value) { return Clamp16(std::nearbyint(value)); }

}  // namespace boxmend::base
