#include "filesys/dos_names.h"

#include <array>

namespace boxmend::filesys {
namespace {

// One part (base or extension). '*' takes the rest of the part; '?' takes one character, or
// nothing once the name's part has run out, as DOS pads names with blanks before it compares.
bool MatchesPart(std::string_view name, std::string_view pattern) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char p = pattern[i];
    if (p == '*') return true;
    if (p == '?') {
      if (at < name.size()) ++at;
      continue;
    }
    if (at >= name.size() || base::UpperAsciiChar(name[at]) != base::UpperAsciiChar(p)) {
      return false;
    }
    ++at;
  }
  return at == name.size();
}

void SplitAtLastDot(std::string_view text, std::string_view& base, std::string_view& ext) {
  std::size_t dot = text.rfind('.');
  if (dot == std::string_view::npos) {
    base = text;
    ext = {};
  } else {
    base = text.substr(0, dot);
    ext = text.substr(dot + 1);
  }
}

}  // namespace

bool HasWildcard(std::string_view text) {
  // Asked of every path the layer is given: two quick searches, not one per character.
  return text.find('*') != std::string_view::npos || text.find('?') != std::string_view::npos;
}

bool MatchesWildcard(std::string_view name, std::string_view pattern) {
  if (pattern == "*.*") return true;
  std::string_view name_base, name_ext, pattern_base, pattern_ext;
  SplitAtLastDot(name, name_base, name_ext);
  SplitAtLastDot(pattern, pattern_base, pattern_ext);
  return MatchesPart(name_base, pattern_base) && MatchesPart(name_ext, pattern_ext);
}

std::string KeptSpelling(std::string_view old_name, std::string_view new_name) {
  if (UpperAscii(old_name) == UpperAscii(new_name)) return std::string(old_name);
  std::string_view old_base, old_ext, new_base, new_ext;
  SplitAtLastDot(old_name, old_base, old_ext);
  SplitAtLastDot(new_name, new_base, new_ext);
  if (UpperAscii(old_base) != UpperAscii(new_base)) return std::string(new_name);
  bool lower = false;
  bool upper = false;
  for (char c : old_ext) {
    lower = lower || (c >= 'a' && c <= 'z');
    upper = upper || (c >= 'A' && c <= 'Z');
  }
  std::string kept(old_base);
  if (new_base.size() == new_name.size()) return kept;  // no extension
  kept += '.';
  for (char c : new_ext) {
    kept += lower && !upper ? base::LowerAsciiChar(c) : c;
  }
  return kept;
}

bool IsDosName(std::string_view host_name) {
  if (host_name.empty() || host_name == "." || host_name == "..") return false;
  // Asked of every name looked up and every name listed: one table look per byte.
  static constexpr std::array<bool, 256> kRefused = [] {
    std::array<bool, 256> refused{};
    for (std::size_t byte = 0; byte < 32; ++byte) refused[byte] = true;
    for (unsigned char c : {'\x7F', '\\', '/', '*', '?', ':'}) refused[c] = true;
    return refused;
  }();
  for (char c : host_name) {
    if (kRefused[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

}  // namespace boxmend::filesys
