#include "config/control_file.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/run_end.h"
#include "base/run_options.h"
#include "base/text_helpers.h"
#include "base/text_value.h"
#include "config/config_lines.h"
#include "config/unreachable_paths.h"
#include "filesys/directory_search.h"
#include "filesys/dos_file.h"
#include "filesys/dos_names.h"
#include "filesys/dos_paths.h"
#include "filesys/drives.h"

namespace boxmend::config {

std::string ControlFilePath;
std::string MailAuthPath;

namespace {

// A normal file of that name (no hidden, system or directory entries), found case-blind.
bool NormalFileExists(std::string_view dos_path) {
  return !filesys::DirectorySearch(dos_path, 0).empty();
}

// A line split with " &" at its end goes on in the next meaningful line.
std::string LogicalLine(ConfigFile& file) {
  std::string line = ReadConfigLine(file);
  while (line.size() >= 2 && line.compare(line.size() - 2, 2, " &") == 0) {
    line.pop_back();
    line += ReadConfigLine(file);
  }
  return line;
}

// The server's default age after key ("POP_READ="), when the line holds one; a value
// beyond the 16-bit field is held at its limit, which keeps its meaning of "very old".
void TakeServerAge(const std::string& line, std::string_view key, std::int16_t& age) {
  const std::size_t at = line.find(key);
  if (at == std::string::npos) return;
  const std::int16_t days =
      base::RoundedInt16(base::TextValue(std::string_view(line).substr(at + key.size())));
  // Only an age that the command line left open follows the server.
  if (age < 0) age = days;
}

void ReadSettings(ConfigFile& file) {
  while (!file.AtEnd()) {
    std::string line = LogicalLine(file);
    std::replace(line.begin(), line.end(), '/', '\\');
    line = filesys::UpperAscii(line);
    if (line.rfind("MAIL_AUTH ", 0) == 0) {
      base::VerboseLine("  Found " + line);
      MailAuthPath = base::TrimBlanks(std::string_view(line).substr(10));
    }
    if (line.rfind("SMTP ", 0) == 0) {
      TakeServerAge(line, "POP_READ=", base::Options.RetrievedAge);
      TakeServerAge(line, "POP_UNREAD=", base::Options.Age);
    }
  }
}

// Where the three places of the search are on the host, for an operator who knows the
// host's paths and not the drive mapping: "       (searched /srv/mavo and /mavo on this host)".
void ShowSearchedPlaces() {
  std::vector<std::string> places;
  for (const std::string& directory :
       {filesys::CurrentDirectory(), std::string("\\MAVO"), std::string("C:\\MAVO")}) {
    std::optional<std::string> place = filesys::HostPlaceOf(directory);
    if (place && std::find(places.begin(), places.end(), *place) == places.end()) {
      places.push_back(*place);
    }
  }
  if (places.empty()) return;
  std::string line = "       (searched ";
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (i > 0) line += i + 1 == places.size() ? " and " : ", ";
    line += places[i];
  }
  base::PrintLine(line + " on this host)");
}

}  // namespace

void FindControlFile() {
  if (NormalFileExists("mavo.ctl")) {
    ControlFilePath =
        base::WithoutTrailingBackslashes(filesys::CurrentDirectory()) + "\\MAVO.CTL";
  } else if (NormalFileExists("\\MAVO\\mavo.ctl")) {
    ControlFilePath = "\\MAVO\\MAVO.CTL";
  } else if (NormalFileExists("C:\\MAVO\\mavo.ctl")) {
    ControlFilePath = "C:\\MAVO\\MAVO.CTL";
  } else {
    base::PrintLine("Error: Can't locate the MAVO.CTL in the current path or C:\\MAVO.");
    ShowSearchedPlaces();
    throw base::RunEnd{base::RunEnd::kNoControlFile};
  }
}

void ReadControlFile() {
  base::PrintLine("* Locating mail authority file in " + ControlFilePath);
  {
    ConfigFile file(filesys::DosFile::Open(ControlFilePath, filesys::DosFile::Access::kRead));
    ReadSettings(file);
  }
  if (MailAuthPath.empty()) {
    base::PrintLine("* No mail authority file found.");
    throw base::RunEnd{base::RunEnd::kNoMailAuthLine};
  }
  MailAuthPath = StripDrive(MailAuthPath);
  // A name with wildcards would pass the search with some other file and then fail to
  // open; it names no one file, so it is not found.
  if (filesys::HasWildcard(MailAuthPath) || !NormalFileExists(MailAuthPath)) {
    WarnOfUnreachablePaths({MailAuthPath}, PathKind::kFile, ControlFilePath);
    base::PrintLine("Error: Mail authority file " + base::Quoted(MailAuthPath) +
                      " not found!");
    throw base::RunEnd{base::RunEnd::kMailAuthorityMissing};
  }
}

}  // namespace boxmend::config
