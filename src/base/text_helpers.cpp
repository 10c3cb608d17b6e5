#include "base/text_helpers.h"

#include <algorithm>

namespace boxmend::base {
namespace {

bool IsFieldBlank(char c) { return c == ' ' || c == '\t'; }

// The next field of text from at on (tabs are blanks, and any run of blanks separates two
// fields), with at moved behind it; empty when no field is left.
std::string_view NextField(std::string_view text, std::size_t& at) {
  while (at < text.size() && IsFieldBlank(text[at])) ++at;
  const std::size_t start = at;
  while (at < text.size() && !IsFieldBlank(text[at])) ++at;
  return text.substr(start, at - start);
}

}  // namespace

std::string UpperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = UpperAsciiChar(c);
  return upper;
}

std::string WithoutTrailingBackslashes(std::string_view path) {
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  return std::string(path);
}

std::optional<std::string_view> GetFieldView(std::string_view text, int n) {
  // The fields are found in place: the date parser asks for a few of every message's date.
  const int wanted = std::max(n, 1);
  int count = 0;
  std::size_t at = 0;
  for (std::string_view field; !(field = NextField(text, at)).empty();) {
    if (++count == wanted) return field;
  }
  return std::nullopt;
}

std::string GetField(std::string_view text, int n) {
  if (const std::optional<std::string_view> field = GetFieldView(text, n)) {
    return std::string(*field);
  }
  // Fewer fields than asked for: all of them, one blank between each two.
  std::string whole;
  std::size_t at = 0;
  for (std::string_view field; !(field = NextField(text, at)).empty();) {
    if (!whole.empty()) whole += ' ';
    whole.append(field);
  }
  return whole;
}

std::string_view TrimmedBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::string TrimBlanks(std::string_view text) { return std::string(TrimmedBlanks(text)); }

}  // namespace boxmend::base
