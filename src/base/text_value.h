// The numeric value of a text, as the configuration readers and the date parser take it:
// leading blanks skipped, an optional sign, digits with an optional fraction; reading stops
// at the first character that cannot continue the number; no number reads as 0.
#pragma once

#include <cstdint>
#include <string_view>

namespace boxmend::base {

double TextValue(std::string_view text);
// How many bytes at the start of text TextValue reads as its number (the blanks before it
// included); 0 when they hold no digit, so that no number is found there.
std::size_t NumberLength(std::string_view text);

// The value truncated toward zero and held in 16 bits: values beyond the range are clamped
// to -32768 and 32767.
std::int16_t TruncatedInt16(double value);
// The value rounded to the nearest whole number and held in 16 bits, clamped likewise.
std::int16_t RoundedInt16(double value);

}  // namespace boxmend::base
