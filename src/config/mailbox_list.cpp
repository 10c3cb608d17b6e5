#include "config/mailbox_list.h"

#include <cstdint>
#include <string>
#include <unordered_set>

#include "base/console.h"
#include "base/run_end.h"
#include "base/run_options.h"
#include "base/text_helpers.h"
#include "config/config_lines.h"
#include "config/control_file.h"
#include "filesys/directory_search.h"
#include "filesys/dos_attributes.h"
#include "filesys/dos_calls.h"
#include "filesys/dos_file.h"
#include "filesys/dos_names.h"
#include "filesys/drives.h"
#include "filesys/file_info.h"
#include "filesys/removal.h"

namespace boxmend::config {

std::vector<std::string> MailboxDirs;

namespace {

using base::Choose;
using base::NumberText;
using base::Options;
using base::PrintLine;
using base::Quoted;
using base::VerboseLine;

constexpr const char* kMailboxListFile = "BOXMEND.TMP";

// The list file is removed quietly at the early ends; only the normal end erases it with
// the erase service's own report lines.
void DeleteMailboxListFile() { filesys::DosDelete(kMailboxListFile); }

// A mailbox line disabled by "; " still defines a mailbox when its next field holds "@".
std::string EnabledMailboxLine(std::string line) {
  constexpr std::string_view kDisabled = "; POP3 ";
  if (line.starts_with(kDisabled)) {
    std::string_view rest = std::string_view(line).substr(kDisabled.size());
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (base::GetField(rest, 1).find('@') != std::string::npos) line.erase(0, 2);
  }
  return line;
}

std::string DirectoryOfMailbox(const std::string& mailbox_path) {
  const std::size_t last = mailbox_path.rfind('\\');
  if (last != std::string::npos) return mailbox_path.substr(0, last + 1);
  VerboseLine("  (" + mailbox_path + ")");
  VerboseLine("  Found mailbox without a full path specified! Bad format. Mailbox should");
  VerboseLine("  always include the full path. The current directory has been substituted.");
  VerboseLine("  " + MailAuthPath + " Line #" + base::PlainNumber(ConfigLineNumber));
  VerboseLine("");
  return filesys::CurrentDirectory();
}

// Verbose mode looks at each new directory and creates a missing one; normal mode takes
// the list as the server's configuration gives it.
void InspectDirectory(const std::string& directory) {
  PrintLine("  Adding POP path: " + directory);
  if (!filesys::FileInfo(base::WithoutTrailingBackslashes(directory))) {
    PrintLine("  Directory does not exist, creating " + directory);
    filesys::MakePath(directory);
  } else if (!filesys::InfoIsDirectory()) {
    PrintLine("  + Error: " + directory + " is a file? Expected a directory!");
  }
}

}  // namespace

bool ValidateFolderName(std::string_view mailbox_path) {
  const std::size_t last = mailbox_path.rfind('\\');
  const std::string_view name =
      last == std::string_view::npos ? mailbox_path : mailbox_path.substr(last + 1);
  bool invalid = false;
  if (name.find('.') != std::string_view::npos) {
    PrintLine(" + POP3 folder file name " + Quoted(name) + " may not contain period.");
    invalid = true;
  }
  if (name.size() > 8) {
    PrintLine(" + POP3 folder file name " + Quoted(name) + " is too long. 8 characters max!");
    invalid = true;
  }
  return invalid;
}

namespace {

// known: the entries of MailboxDirs again, so that a store of thousands of mailbox lines
// is not checked against the table one entry at a time; it grows with the table.
void AddMailboxDirTo(std::unordered_set<std::string>& known, std::string_view directory) {
  const std::string path = filesys::UpperAscii(directory);
  if (known.count(path) != 0) return;
  if (Options.Verbose) InspectDirectory(path);
  if (MailboxDirs.size() >= MaxMailboxDirs) {
    PrintLine(" + Error: Too many directories to process. Please consoladate.");
    PrintLine("          Maximum supported directories:" +
              NumberText(static_cast<std::int64_t>(MaxMailboxDirs)));
    // The list file stays behind as the mark of a run that did not finish.
    throw base::RunEnd{base::RunEnd::kTooManyDirectories};
  }
  MailboxDirs.push_back(path);
  known.insert(path);
  if (!Options.Subdirectories) return;
  filesys::ForEachEntry(path + "*.*", filesys::kAttrDirectory, [&](const filesys::DirEntry& entry) {
    if ((entry.attributes & filesys::kAttrDirectory) == 0) return true;
    const std::string subdirectory = path + entry.name + "\\";
    // A directory listed but not readable (its host path longer than the host allows, or
    // no permission) would be scanned as if empty: it is named and left out, with all it
    // holds.
    if (!filesys::CanListDirectory(subdirectory)) {
      PrintLine(" + Warning: Unable to read directory " + subdirectory +
                "; it and its subdirectories are left out.");
      return true;
    }
    AddMailboxDirTo(known, subdirectory);
    return true;
  });
}

}  // namespace

void AddMailboxDir(std::string_view directory) {
  std::unordered_set<std::string> known(MailboxDirs.begin(), MailboxDirs.end());
  AddMailboxDirTo(known, directory);
}

void BuildMailboxList() {
  PrintLine("* Building list of mailboxes found in " + MailAuthPath);
  ConfigFile authority(filesys::DosFile::Open(MailAuthPath, filesys::DosFile::Access::kRead));
  ConfigLineNumber = 0;
  filesys::DosFile list_file = filesys::DosFile::Create(kMailboxListFile);
  std::int32_t mailbox_count = 0;
  std::int32_t error_count = 0;
  std::string last_mailbox_path;
  std::unordered_set<std::string> known_dirs(MailboxDirs.begin(), MailboxDirs.end());

  while (!authority.AtEnd()) {
    std::string line = ReadConfigLine(authority);
    for (char& c : line) {
      if (c == '/') c = '\\';
    }
    line = EnabledMailboxLine(std::move(line));
    if (filesys::UpperAscii(std::string_view(line).substr(0, 5)) != "POP3 ") continue;
    ++mailbox_count;
    const std::string mailbox_path = StripDrive(base::GetField(line, 5));
    if (ValidateFolderName(mailbox_path)) {
      ++error_count;
      PrintLine(" + Error: Invalid POP3 mailbox filename in line" + NumberText(ConfigLineNumber) +
                " of " + MailAuthPath);
      PrintLine("   " + Quoted(mailbox_path));
      PrintLine("");
    }
    if (mailbox_path == last_mailbox_path) continue;
    last_mailbox_path = mailbox_path;
    list_file.Write(mailbox_path + "\r\n");
    AddMailboxDirTo(known_dirs, DirectoryOfMailbox(mailbox_path));
  }
  list_file.Close();

  const auto directory_count = static_cast<std::int64_t>(MailboxDirs.size());
  PrintLine("   +" + NumberText(directory_count) + " unique mailbox director" +
            Choose(directory_count != 1, "ies", "y") + " found");
  PrintLine("   +" + NumberText(mailbox_count) + " mailbox" + Choose(mailbox_count != 1, "es", "") +
            " defined");
  if (error_count > 0) {
    DeleteMailboxListFile();
    PrintLine("   +" + NumberText(error_count) + " error" + Choose(error_count != 1, "s", "") +
              " found");
    throw base::RunEnd{base::RunEnd::kInvalidMailboxes};
  }
  if (MailboxDirs.empty()) {
    PrintLine("* Warning: No mailbox directories found?");
    DeleteMailboxListFile();
    throw base::RunEnd{base::RunEnd::kNoMailboxDirectory};
  }
}

}  // namespace boxmend::config
