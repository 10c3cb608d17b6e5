#include "config/unreachable_paths.h"

#include <string_view>

#include "base/console.h"
#include "base/text_helpers.h"
#include "filesys/change_journal.h"
#include "filesys/drives.h"
#include "filesys/file_info.h"

namespace boxmend::config {
namespace {

// The drive letter a path names, upper-cased; 0 for a path on the current drive.
char DriveLetterOf(std::string_view path) {
  if (path.size() < 2 || path[1] != ':') return 0;
  const char letter = static_cast<char>(path[0] & ~0x20);
  return letter >= 'A' && letter <= 'Z' ? letter : 0;
}

}  // namespace

void WarnOfUnreachablePaths(const std::vector<std::string>& paths, PathKind kind,
                            const std::string& named_in) {
  std::string warned_letters;
  for (const std::string& path : paths) {
    const char letter = DriveLetterOf(path);
    if (letter != 0 && filesys::DriveRootOf(letter) == nullptr) {
      if (warned_letters.find(letter) != std::string::npos) continue;
      warned_letters += letter;
      const std::string drive = std::string(1, letter) + ":";
      base::SayOnStandardError(base::LinePriority::kWarning,
                               "drive " + drive + " (in " + named_in + ") is not mapped: no " +
                                   "BOXMEND_DRIVE_" + letter + " is set.");
      filesys::JournalRecord("drive_unmapped", drive).Write();
      continue;
    }
    const std::string directory = base::WithoutTrailingBackslashes(path);
    // A drive's root is there once the drive is mapped.
    if (kind != PathKind::kDirectory || directory.empty() || directory.back() == ':') continue;
    if (!filesys::FileInfo(directory)) {
      base::SayOnStandardError(
          base::LinePriority::kWarning,
          "the mailbox directory " + path + " (in " + named_in + ") does not exist.");
      filesys::JournalRecord("directory_missing", path).Write();
      continue;
    }
    // Names are only ever opened beneath their drive's root: a directory behind a link out
    // of its drive, or one the run may not read, lists no mailbox, and would do so in silence.
    if (!filesys::CanListDirectory(directory)) {
      base::SayOnStandardError(base::LinePriority::kWarning,
                               "the mailbox directory " + path + " (in " + named_in +
                                   ") cannot be read (a link out of its drive, or no right to "
                                   "read it); its mailboxes are left alone.");
      filesys::JournalRecord("directory_unreadable", path).Write();
    }
  }
}

}  // namespace boxmend::config
