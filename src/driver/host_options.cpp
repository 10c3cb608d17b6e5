#include "driver/host_options.h"

#include <cctype>

#include "base/text_helpers.h"

namespace boxmend::driver {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// "30", "+7", "30.5", ".5": an age.
bool IsNumber(const std::string& word) {
  std::size_t at = word[0] == '+' ? 1 : 0;
  bool digits = false;
  bool dot = false;
  for (; at < word.size(); ++at) {
    if (IsDigit(word[at])) {
      digits = true;
    } else if (word[at] == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  return digits;
}

// "/F", "/R7", "/F/E/R30": each part after a '/' is one letter and digits.
bool IsSwitchWord(const std::string& word) {
  if (word[0] != '/') return false;
  std::size_t at = 0;
  while (at < word.size()) {
    if (word[at] != '/' || at + 1 >= word.size()) return false;
    if (std::isalpha(static_cast<unsigned char>(word[at + 1])) == 0) return false;
    at += 2;
    while (at < word.size() && IsDigit(word[at])) ++at;
  }
  return true;
}

bool EndsWithBareRetrieved(const std::string& word) {
  const std::string upper = base::UpperAscii(word);
  return upper.size() >= 2 && upper.compare(upper.size() - 2, 2, "/R") == 0;
}

}  // namespace

bool IsJournalWord(const std::string& word) {
  return !word.empty() && word[0] != '-' && !IsNumber(word) && !IsSwitchWord(word);
}

SplitArguments SplitHostOptions(const std::vector<std::string>& arguments) {
  SplitArguments split;
  HostOptions& host = split.host;
  bool after_bare_retrieved = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    const bool has_next = i + 1 < arguments.size();
    // The word after a bare /R is its value, whatever it looks like.
    const bool host_word = !after_bare_retrieved;
    if (host_word && word == "--preview") {
      host.preview = true;
    } else if (host_word && word == "--summary") {
      host.summary = true;
      if (has_next && IsJournalWord(arguments[i + 1])) host.journal = arguments[++i];
    } else if (host_word && (word == "--run" || word == "--html")) {
      if (!has_next) {
        if (host.error.empty()) {
          host.error = "Error: " + word + " needs a value: " +
                       (word == "--run" ? "the start of a run as the journal gives it."
                                        : "the file to write the page to.");
        }
        continue;
      }
      (word == "--run" ? host.run : host.html) = arguments[++i];
    } else {
      if (!split.command_tail.empty()) split.command_tail += ' ';
      split.command_tail += word;
      after_bare_retrieved = EndsWithBareRetrieved(word);
      continue;
    }
    after_bare_retrieved = false;
  }
  if (!host.error.empty()) return split;
  if (host.journal) {
    if (host.preview || !base::TrimBlanks(split.command_tail).empty()) {
      host.error = "Error: --summary " + *host.journal +
                   " reads a journal and runs nothing: it takes no other options.";
    }
  } else if (host.run || host.html) {
    host.error = "Error: --run and --html go with --summary and a journal file.";
  }
  return split;
}

}  // namespace boxmend::driver
