/*
 * Reads a decimal number from the start of a text and narrows doubles to 16 bits. One scan gives
 * both value and length, so TextValue and NumberLength agree on where a number ends: " -2.5x"
 * gives -2.5 and 5.
 */
#include "base/text_value.h"

#include <cmath>

namespace boxmend::base {
namespace {

struct Scanned {
  double value = 0;
  std::size_t length = 0;  // the bytes read
  bool has_digit = false;
};

Scanned Scan(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  Scanned scanned;
  double value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + (text[i] - '0');
    ++i;
    scanned.has_digit = true;
  }
  if (i < text.size() && text[i] == '.') {
    double scale = 0.1;
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      value += (text[i] - '0') * scale;
      scale /= 10;
      scanned.has_digit = true;
    }
  }
  // A digit run too long for a double ends as infinity; callers get a large finite value instead.
  if (std::isinf(value)) value = 1e300;
  scanned.value = negative ? -value : value;
  scanned.length = i;
  return scanned;
}

}  // namespace

double TextValue(std::string_view text) { return Scan(text).value; }

std::size_t NumberLength(std::string_view text) {
  const Scanned scanned = Scan(text);
  // A lone "-" or "." is scanned too, but holds no digit.
  return scanned.has_digit ? scanned.length : 0;
}

namespace {

std::int16_t Clamp16(double value) {
  // Limits come before the cast, which is undefined for values out of range.
  if (value >= 32767) return 32767;
  if (value <= -32768) return -32768;
  return static_cast<std::int16_t>(value);
}
}  // namespace

std::int16_t TruncatedInt16(double value) { return Clamp16(std::trunc(value)); }

// In the default rounding mode ties go to even: 2.5 gives 2, 3.5 gives 4.
std::int16_t RoundedInt16(double value) { return Clamp16(std::nearbyint(value)); }

}  // namespace boxmend::base
