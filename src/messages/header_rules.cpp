#include "messages/header_rules.h"

#include <array>
#include <cmath>

#include "driver/console.h"
#include "driver/text_value.h"
#include "messages/corruption_scan.h"

namespace boxmend::messages {
namespace {

constexpr std::size_t kRunLength = 10;

char UpperByte(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// Shows a neutered spot: from the match through the next '>', or through the end of the line.
void ShowNeutered(std::string_view line, std::size_t at) {
  std::string_view text = WithoutLineEnd(line);
  std::size_t close = text.find('>', at);
  std::size_t end = close == std::string_view::npos ? text.size() : close + 1;
  driver::DebugLine("Neuter: " + std::string(text.substr(at, end - at)));
}

// The first place where needle (upper case) stands in the line, letters matched in any case.
// Every body line is searched, so the line is not copied: anchor is the position in needle
// of a character that is no letter, which a plain byte search finds.
std::size_t FindAnyCase(std::string_view line, std::string_view needle, std::size_t anchor) {
  for (std::size_t at = anchor; (at = line.find(needle[anchor], at)) != std::string_view::npos; ++at) {
    const std::size_t start = at - anchor;
    if (start + needle.size() <= line.size() && StartsWithUpper(line.substr(start), needle)) {
      return start;
    }
  }
  return std::string_view::npos;
}

// Which upper-cased characters stand at least ten times in a row somewhere in the line.
std::array<bool, 256> CharactersInRuns(std::string_view line) {
  std::array<bool, 256> in_run{};
  std::size_t run = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = UpperByte(line[i]);
    run = i > 0 && UpperByte(line[i - 1]) == c ? run + 1 : 1;
    if (run >= kRunLength) in_run[static_cast<unsigned char>(c)] = true;
  }
  return in_run;
}

}  // namespace

bool IsBlankLine(std::string_view line) { return WithoutLineEnd(line).empty(); }

std::string_view WithoutLineEnd(std::string_view line) {
  std::size_t end = line.size();
  while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n')) --end;
  return line.substr(0, end);
}

bool StartsWithUpper(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (UpperByte(line[i]) != prefix[i]) return false;
  }
  return true;
}

bool NeuterBodyLine(std::string& line) {
  bool changed = false;
  if (std::size_t at = FindAnyCase(line, "<IMG SRC=", 0); at != std::string::npos) {
    line.replace(at + 5, 3, "alt");
    ShowNeutered(line, at);
    changed = true;
  }
  if (std::size_t at = FindAnyCase(line, "FILE://", 4); at != std::string::npos) {
    line[at + 5] = ';';
    ShowNeutered(line, at);
    changed = true;
  }
  return changed;
}

bool NeedsNeutering(std::string_view line) {
  return FindAnyCase(line, "<IMG SRC=", 0) != std::string_view::npos ||
         FindAnyCase(line, "FILE://", 4) != std::string_view::npos;
}

bool FixDateOffset(std::string& line) {
  if (!StartsWithUpper(line, "DATE:")) return false;
  std::size_t blank = line.find(" -");
  if (blank == std::string::npos) blank = line.find(" +");
  if (blank == std::string::npos) return false;
  // The offset is read as one number, hhmm; "+05:30" reads as 5 and stays.
  double offset = std::fabs(std::trunc(driver::TextValue(std::string_view(line).substr(blank + 1))));
  bool real_zone = offset < 1500 && std::fmod(offset, 100) < 60;
  if (real_zone) return false;
  std::size_t end = blank;
  while (end > 0 && line[end - 1] == ' ') --end;
  line.resize(end);
  line += " +0000\r\n";
  return true;
}

bool FillEmptyAddresses(std::string& line) {
  if (line.find("<>") == std::string::npos) return false;
  std::string filled;
  filled.reserve(line.size() + PlaceholderAddress.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '<' && i + 1 < line.size() && line[i + 1] == '>') {
      filled += PlaceholderAddress;
      ++i;
    } else {
      filled += line[i];
    }
  }
  line = std::move(filled);
  return true;
}

bool RemoveRepeatedRuns(std::string& line) {
  bool changed = false;
  std::array<bool, 256> in_run = CharactersInRuns(line);
  for (std::size_t pos = 0; pos < line.size(); ++pos) {
    if (!in_run[static_cast<unsigned char>(UpperByte(line[pos]))]) continue;
    const char own = line[pos];
    std::erase(line, own);
    changed = true;
    // Each removal takes a character out for good, so this runs at most 256 times; and a
    // removal can join shorter runs of another character into a run of ten.
    in_run = CharactersInRuns(line);
  }
  return changed;
}

}  // namespace boxmend::messages
