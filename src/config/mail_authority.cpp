#include "config/mail_authority.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/config_lines.h"
#include "config/control_file.h"
#include "driver/console.h"
#include "driver/run_options.h"
#include "driver/text_value.h"
#include "filesys/dos_file.h"
#include "filesys/dos_names.h"

namespace boxmend::config {

std::int16_t MailboxAge = -1;
std::int16_t MailboxRetrievedAge = -1;

namespace {

std::string TabsToBlanks(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\t') c = ' ';
  }
  return line;
}

// The lookup's view of a line: upper case, tabs made blanks, each pair of blanks made one
// in a single pass (so three or four blanks still leave two), "/" read as "\".
std::string PrepareLine(std::string_view raw) {
  const std::string upper = filesys::UpperAscii(TabsToBlanks(raw));
  std::string line;
  line.reserve(upper.size());
  for (std::size_t i = 0; i < upper.size(); ++i) {
    if (upper[i] == ' ' && i + 1 < upper.size() && upper[i + 1] == ' ') ++i;
    line += upper[i] == '/' ? '\\' : upper[i];
  }
  return line;
}

// The position of the blank that ends the fourth field, or npos. The first three searches
// treat the end of the line as a blank; the fourth needs a real one.
std::size_t FourthBlank(const std::string& line) {
  std::size_t at = line.find(' ');
  if (at == std::string::npos) at = line.size();
  for (int field = 2; field <= 3; ++field) {
    if (at >= line.size()) return std::string::npos;
    at = line.find(' ', at + 1);
    if (at == std::string::npos) at = line.size();
  }
  if (at >= line.size()) return std::string::npos;
  return line.find(' ', at + 1);
}

// The value after the first `name` at or after `from`; nullopt when the line has none.
std::optional<std::int16_t> SettingOf(const std::string& line, std::size_t from,
                                      std::string_view name) {
  const std::size_t at = line.find(name, from);
  if (at == std::string::npos) return std::nullopt;
  return driver::TruncatedInt16(driver::TextValue(std::string_view(line).substr(at + name.size())));
}

}  // namespace

// For each mailbox path (fifth field, drive stripped in network mode) its matching lines in
// file order, up to and including the first one that carries a setting: the search from the
// top stops there, so later lines never answer.
struct MailAuthority::Index {
  // A POP3 line that names a mailbox, as the lookup reports and reads it.
  struct MatchingLine {
    std::string prepared;
    std::optional<std::int16_t> xu;
    std::optional<std::int16_t> xr;
    bool HasSetting() const { return xu.has_value() || xr.has_value(); }
  };
  std::unordered_map<std::string, std::vector<MatchingLine>> lines_of;
};

MailAuthority::MailAuthority(std::unique_ptr<Index> index) : index_(std::move(index)) {}
MailAuthority::~MailAuthority() = default;
MailAuthority::MailAuthority(MailAuthority&&) noexcept = default;
MailAuthority& MailAuthority::operator=(MailAuthority&&) noexcept = default;

MailAuthority MailAuthority::Load() {
  auto index = std::make_unique<Index>();
  ConfigFile file(filesys::DosFile::Open(MailAuthPath, filesys::DosFile::Access::kRead));
  std::string raw;
  while (file.ReadPhysicalLine(raw)) {
    std::string line = PrepareLine(raw);
    if (line.rfind("POP3 ", 0) != 0) continue;
    const std::size_t fourth = FourthBlank(line);
    if (fourth == std::string::npos) continue;
    const std::string candidate =
        StripDrive(driver::FirstWord(std::string_view(line).substr(fourth)));
    std::vector<Index::MatchingLine>& matches = index->lines_of[candidate];
    if (!matches.empty() && matches.back().HasSetting()) continue;
    Index::MatchingLine match{{}, SettingOf(line, fourth, "XU="), SettingOf(line, fourth, "XR=")};
    match.prepared = std::move(line);
    matches.push_back(std::move(match));
  }
  return MailAuthority(std::move(index));
}

void LookupMailAuthority(const MailAuthority& authority, std::string_view folder_path) {
  // Folder paths from a host listing may be spelt in lower case; DOS would have handed
  // them out in upper case, as the file's own paths are.
  std::string key = StripDrive(filesys::UpperAscii(folder_path.substr(0, folder_path.find('.'))));
  if (key.empty()) return;
  MailboxAge = -1;
  MailboxRetrievedAge = -1;
  int settings_found = 0;
  driver::VerboseLine("Looking for " + driver::Quoted(key));
  const auto found = authority.index_->lines_of.find(key);
  if (found != authority.index_->lines_of.end()) {
    for (const MailAuthority::Index::MatchingLine& match : found->second) {
      driver::VerboseLine("Found " + match.prepared);
      if (match.xu) {
        MailboxAge = *match.xu;
        ++settings_found;
        driver::VerboseLine("Set XU=" + driver::NumberText(MailboxAge));
      }
      if (match.xr) {
        MailboxRetrievedAge = *match.xr;
        ++settings_found;
        driver::VerboseLine("Set XR=" + driver::NumberText(MailboxRetrievedAge));
      }
      if (settings_found > 0) break;
    }
  }
  if (MailboxAge == -1) MailboxAge = driver::Options.Age;
  if (MailboxRetrievedAge == -1) MailboxRetrievedAge = driver::Options.RetrievedAge;
  if (settings_found == 0) {
    driver::VerboseLine("Did not find " + driver::Quoted(key) +
                        " match in mailauth! File is likely orphan.");
  }
}

void CheckTrailingComments() {
  ConfigFile file(filesys::DosFile::Open(MailAuthPath, filesys::DosFile::Access::kRead));
  ConfigLineNumber = 0;
  std::string raw;
  while (file.ReadPhysicalLine(raw)) {
    const std::string line = TabsToBlanks(raw);
    const std::size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos || line[first] == '#' || line[first] == ';') continue;
    const std::size_t mark = line.find_first_of(";#");
    if (mark != std::string::npos && mark > 0 && line[mark - 1] == ' ') {
      driver::PrintLine(
          "Warning! It appears that the following line has a trailing comment. This is");
      driver::PrintLine("         a format not directly supported by the MAVO and may cause problems.");
      driver::PrintLine("Line #" + driver::PlainNumber(ConfigLineNumber) + ": " + line);
    }
  }
}

}  // namespace boxmend::config
