// Text helpers that several subsystems share: ASCII case, blank-separated fields, trimming.
// Pure functions of bytes; ground floor: nothing of the program is included.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace boxmend::base {

// c upper-cased when it is an ASCII letter; every other byte kept.
constexpr char UpperAsciiChar(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
// c lower-cased when it is an ASCII letter; every other byte kept.
constexpr char LowerAsciiChar(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// ASCII letters upper-cased, every other byte kept.
std::string UpperAscii(std::string_view text);

// path without the backslashes at its end.
std::string WithoutTrailingBackslashes(std::string_view path);

// The n-th blank-separated field of text (tabs are blanks, runs of blanks count as one;
// fewer than n fields give the whole normalised text; n of 1 or less gives the first field).
std::string GetField(std::string_view text, int n);
// GetField's answer as a view into text when text has n fields; nullopt when it has fewer
// (GetField then answers all of them joined).
std::optional<std::string_view> GetFieldView(std::string_view text, int n);

// Blanks removed at both ends.
std::string TrimBlanks(std::string_view text);
// The same as a view into text.
std::string_view TrimmedBlanks(std::string_view text);

}  // namespace boxmend::base
