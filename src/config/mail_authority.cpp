#include "config/mail_authority.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/run_options.h"
#include "base/text_value.h"
#include "config/config_lines.h"
#include "config/control_file.h"
#include "filesys/dos_file.h"
#include "filesys/dos_names.h"

namespace boxmend::config {

thread_local std::int16_t MailboxAge = -1;
thread_local std::int16_t MailboxRetrievedAge = -1;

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
  std::string line = filesys::UpperAscii(raw);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const bool blank = line[i] == ' ' || line[i] == '\t';
    if (blank && i + 1 < line.size() && (line[i + 1] == ' ' || line[i + 1] == '\t')) ++i;
    line[kept++] = blank ? ' ' : line[i] == '/' ? '\\' : line[i];
  }
  line.resize(kept);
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

// A prepared line that names a mailbox: the path in its fifth field (drive stripped in
// network mode), and where its settings may start.
struct MailboxLine {
  std::string mailbox;
  std::size_t fourth_blank;
};

std::optional<MailboxLine> MailboxLineOf(const std::string& line) {
  if (line.rfind("POP3 ", 0) != 0) return std::nullopt;
  const std::size_t fourth = FourthBlank(line);
  if (fourth == std::string::npos) return std::nullopt;
  return MailboxLine{StripDrive(base::FirstWord(std::string_view(line).substr(fourth))), fourth};
}

// The value after the first `name` at or after `from`; nullopt when the line has none.
std::optional<std::int16_t> SettingOf(const std::string& line, std::size_t from,
                                      std::string_view name) {
  const std::size_t at = line.find(name, from);
  if (at == std::string::npos) return std::nullopt;
  return base::TruncatedInt16(base::TextValue(std::string_view(line).substr(at + name.size())));
}

std::uint64_t KeyHash(std::string_view mailbox) { return std::hash<std::string_view>{}(mailbox); }

}  // namespace

// Sixteen bytes per mailbox line, however long the line: the lines themselves stay in the
// file, which is open for the whole scan and read again at each lookup.
struct MailAuthority::Index {
  struct Entry {
    std::uint64_t key_hash;
    std::uint64_t offset;  // where the line starts in the file
    bool operator<(const Entry& other) const {
      return key_hash != other.key_hash ? key_hash < other.key_hash : offset < other.offset;
    }
  };
  ConfigFile file;
  // By hash, and the lines of one hash in file order; shared by the handles of OpenAgain.
  std::shared_ptr<const std::vector<Entry>> entries;
  std::string raw;  // the line being read, kept so its room is reused
};

MailAuthority::MailAuthority(std::unique_ptr<Index> index) : index_(std::move(index)) {}
MailAuthority::~MailAuthority() = default;
MailAuthority::MailAuthority(MailAuthority&&) noexcept = default;
MailAuthority& MailAuthority::operator=(MailAuthority&&) noexcept = default;

MailAuthority MailAuthority::Load() {
  auto index = std::make_unique<Index>(Index{
      ConfigFile(filesys::DosFile::Open(MailAuthPath, filesys::DosFile::Access::kRead)), {}, {}});
  std::vector<Index::Entry> entries;
  for (std::uint64_t offset = index->file.Offset(); index->file.ReadPhysicalLine(index->raw);
       offset = index->file.Offset()) {
    const std::optional<MailboxLine> line = MailboxLineOf(PrepareLine(index->raw));
    if (line) entries.push_back({KeyHash(line->mailbox), offset});
  }
  std::sort(entries.begin(), entries.end());
  index->entries = std::make_shared<const std::vector<Index::Entry>>(std::move(entries));
  return MailAuthority(std::move(index));
}

MailAuthority MailAuthority::OpenAgain() const {
  return MailAuthority(std::make_unique<Index>(Index{
      ConfigFile(filesys::DosFile::Open(MailAuthPath, filesys::DosFile::Access::kRead)),
      index_->entries,
      {}}));
}

void LookupMailAuthority(const MailAuthority& authority, std::string_view folder_path) {
  // Folder paths from a host listing may be spelt in lower case; DOS would have handed
  // them out in upper case, as the file's own paths are.
  std::string key = StripDrive(filesys::UpperAscii(folder_path.substr(0, folder_path.find('.'))));
  if (key.empty()) return;
  MailboxAge = -1;
  MailboxRetrievedAge = -1;
  int settings_found = 0;
  base::VerboseLine("Looking for " + base::Quoted(key));
  MailAuthority::Index& index = *authority.index_;
  const std::uint64_t hash = KeyHash(key);
  const std::vector<MailAuthority::Index::Entry>& entries = *index.entries;
  auto entry =
      std::lower_bound(entries.begin(), entries.end(), MailAuthority::Index::Entry{hash, 0});
  for (; entry != entries.end() && entry->key_hash == hash; ++entry) {
    // Another mailbox may share the hash, and a changed file may hold anything there now:
    // only a line that names the key answers.
    if (!index.file.ReadPhysicalLineAt(entry->offset, index.raw)) continue;
    const std::string line = PrepareLine(index.raw);
    const std::optional<MailboxLine> mailbox_line = MailboxLineOf(line);
    if (!mailbox_line || mailbox_line->mailbox != key) continue;
    base::VerboseLine("Found " + line);
    if (const auto xu = SettingOf(line, mailbox_line->fourth_blank, "XU=")) {
      MailboxAge = *xu;
      ++settings_found;
      base::VerboseLine("Set XU=" + base::NumberText(MailboxAge));
    }
    if (const auto xr = SettingOf(line, mailbox_line->fourth_blank, "XR=")) {
      MailboxRetrievedAge = *xr;
      ++settings_found;
      base::VerboseLine("Set XR=" + base::NumberText(MailboxRetrievedAge));
    }
    if (settings_found > 0) break;
  }
  if (MailboxAge == -1) MailboxAge = base::Options.Age;
  if (MailboxRetrievedAge == -1) MailboxRetrievedAge = base::Options.RetrievedAge;
  if (settings_found == 0) {
    base::VerboseLine("Did not find " + base::Quoted(key) +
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
      base::PrintLine(
          "Warning! It appears that the following line has a trailing comment. This is");
      base::PrintLine("         a format not directly supported by the MAVO and may cause problems.");
      base::PrintLine("Line #" + base::PlainNumber(ConfigLineNumber) + ": " + line);
    }
  }
}

}  // namespace boxmend::config
