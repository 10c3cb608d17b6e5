#include "compaction/compaction.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "base/run_end.h"
#include "base/text_helpers.h"
#include "compaction/tree_move.h"
#include "config/control_file.h"
#include "config/mailbox_list.h"
#include "filesys/change_journal.h"
#include "filesys/dos_calls.h"
#include "filesys/dos_attributes.h"
#include "filesys/dos_names.h"
#include "filesys/dos_paths.h"
#include "filesys/drives.h"
#include "filesys/file_info.h"
#include "filesys/file_traits.h"
#include "filesys/movable_tree.h"
#include "filesys/removal.h"

namespace boxmend::compaction {

namespace {

using base::PrintLine;
using base::VerboseLine;

constexpr const char* kUnlockExtension = "FLD";
constexpr std::size_t kControlFileNameLength = 8;  // MAVO.CTL
constexpr double kSecondsPerDay = 86400;

// The directory as a drive-qualified path ending in '\', with "." and ".." resolved the way
// the current directory resolves them; empty when its text does not say (a network share).
std::string absolute_form(std::string_view directory, const std::string& current) {
  std::string text = filesys::UpperAscii(directory);
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  if (text.rfind("\\\\", 0) == 0 || current.size() < 3) return "";
  std::string path;
  if (text.size() >= 2 && text[1] == ':') {
    const std::string rest = text.substr(2);
    if (!rest.empty() && rest[0] == '\\') {
      path = text;
    } else if (current[0] == text[0]) {
      path = current + rest;
    } else {
      path = text.substr(0, 2) + "\\" + rest;
    }
  } else if (!text.empty() && text[0] == '\\') {
    path = current.substr(0, 2) + text;
  } else {
    path = current + text;
  }

  std::vector<std::string> parts;
  std::size_t start = 3;
  while (start <= path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string result = path.substr(0, 3);
  for (const std::string& part : parts) result += part + "\\";
  return result;
}

// The current directory, or a directory above it: rebuilding one of those would take the
// program's own working directory (and the crash marker in it) away under its feet.
bool holds_current_directory(std::string_view directory_entry) {
  const std::string current = filesys::CurrentDirectory();
  if (directory_entry == current) return true;
  const std::string directory = absolute_form(directory_entry, current);
  return !directory.empty() && current.rfind(directory, 0) == 0;
}

bool is_local_directory(std::string_view directory_entry) {
  return directory_entry.empty() || directory_entry == "." || directory_entry == ".\\" ||
         holds_current_directory(directory_entry);
}

// Seconds since midnight, rounded, as the time-of-day clock counts them.
double clock_seconds() {
  return std::round(base::SecondsSinceMidnight());
}

// Empties a temporary directory left behind by a rebuild that was cut short into the source.
// True when it is gone afterwards.
bool recover_leftover(const std::string& source, const std::string& temporary, bool source_is_new) {
  if (!IsTreeDirectory(temporary)) {
    PrintLine("* Unable to remove old temporary directory " + base::Quoted(temporary) +
              ": it is not a directory.");
    return false;
  }
  // A source made just now stands in for the parked one: give it that one's traits.
  if (source_is_new) filesys::CopyDirectoryTraits(temporary, source);
  MoveTree(temporary, source, kUnlockExtension);
  if (filesys::FileInfo(temporary)) {
    PrintLine("* Unable to remove old temporary directory " + base::Quoted(temporary));
    return false;
  }
  return true;
}

// What makes a parked directory stay where the server does not look: an entry that no rename
// can bring back, or a place the run or a drive needs where it is. False, with the line, for
// such a directory, which is then not parked.
bool all_movable(const std::string& source) {
  std::string why;
  if (const std::optional<filesys::HeldPlace> held = filesys::PlaceHeldWithin(source)) {
    why = held->drive != 0 ? std::string("drive ") + held->drive + ": has its root there"
                           : std::string("the working directory is there");
  } else if (const std::optional<filesys::UnmovableEntry> entry =
                 filesys::FirstUnmovableEntry(source)) {
    switch (entry->why) {
      case filesys::Unmovable::kMountPoint:
        why = entry->dos_path + " is a mount point or on another file system";
        break;
      case filesys::Unmovable::kImmutable:
        why = entry->dos_path + " is immutable";
        break;
      case filesys::Unmovable::kAppendOnly:
        why = entry->dos_path + " is append-only";
        break;
      case filesys::Unmovable::kNoDosName:
        why = entry->dos_path + " has a name DOS cannot use";
        break;
    }
  } else {
    return true;
  }
  PrintLine("* Unable to compact " + source + ": " + why + "; it is left as it is.");
  return false;
}

// Some entry could not be moved back after all: the parked directory takes its name again,
// whole, in one exchange with the new one, so that the server finds every mailbox where it
// always was; what had been moved into the new directory then goes back into it. Where the
// new one could not even be made, the parked one takes its name back in a plain rename, which
// never replaces a directory made there meanwhile.
void put_back_whole(const std::string& source, const std::string& temporary) {
  const bool back = filesys::FileInfo(source)
                        ? filesys::DosExchange(source, temporary) == base::kDosOk
                        : filesys::RenameFile(temporary, source, filesys::NewSpelling::kLikeOld);
  if (!back) return;
  PrintLine("* Unable to compact " + source +
            ": not everything could be moved back; the directory is back as it was.");
  filesys::JournalRecord("directory_moved", source).From(temporary).Write();
  MoveTree(temporary, source, kUnlockExtension);
}

}  // namespace

std::int64_t ElapsedSeconds(double start_seconds, double now_seconds) {
  double elapsed = now_seconds - start_seconds;
  // The start is rounded and may lie up to half a second ahead of the clock; only a larger
  // step back means the clock passed midnight.
  if (elapsed < -1) elapsed += kSecondsPerDay;
  const std::int64_t seconds = std::llround(elapsed);
  return seconds < 0 ? 0 : seconds;
}

bool ServerRunning(std::string_view control_file_path) {
  if (control_file_path.size() <= kControlFileNameLength) return false;
  const std::string marker =
      std::string(control_file_path.substr(0, control_file_path.size() - kControlFileNameLength)) +
      "TMP\\TEMP000.$$$";
  return filesys::FileInfo(marker);
}

std::string TemporaryDirectoryName(std::string_view source_directory) {
  std::string stem(source_directory);
  // Only a dot of the directory's own name starts an extension: C:\A.B\C has none.
  const std::size_t dot = source_directory.rfind('.');
  const std::size_t name_start = source_directory.find_last_of("\\:");
  const bool in_name = name_start == std::string_view::npos || dot > name_start;
  if (dot != std::string_view::npos && dot + 4 >= source_directory.size() && in_name) {
    stem = source_directory.substr(0, dot);
    while (!stem.empty() && stem.back() == '.') stem.pop_back();
  }
  if (filesys::UpperAscii(stem + ".BAK") == filesys::UpperAscii(source_directory)) {
    return stem + ".$$$";
  }
  return stem + ".BAK";
}

void UnextendDirectory(std::string_view directory_entry) {
  if (is_local_directory(directory_entry)) {
    PrintLine("  * Can not unextend local directory.");
    return;
  }
  VerboseLine("  Unextending directory " + filesys::UpperAscii(directory_entry));
  const std::string source =
      filesys::UpperAscii(base::WithoutTrailingBackslashes(directory_entry));
  bool source_is_new = false;
  if (!filesys::FileInfo(source)) {
    // Parked by a rebuild cut short: the directory made to stand for it keeps its spelling.
    const std::optional<std::string> parked = filesys::HostNameOf(TemporaryDirectoryName(source));
    filesys::MakePath(source, parked ? *parked : std::string());
    if (!filesys::FileInfo(source)) {
      PrintLine("* Fatal error: Source directory " + base::Quoted(directory_entry) +
                " does not exist after creation");
      return;
    }
    source_is_new = true;
  }
  // A link to a directory elsewhere is no mailbox directory of ours to rebuild: its entries
  // would leave the tree they belong to.
  if (filesys::IsSymbolicLink(source)) {
    PrintLine("* " + source + " is a symbolic link, not a directory.");
    return;
  }
  if (!filesys::InfoIsDirectory()) {
    PrintLine("* " + source + " is a file, not a directory.");
    return;
  }

  // Parked, it could not be emptied back: leave it where the server looks for it.
  if (!filesys::CanListDirectory(source)) {
    PrintLine("* Unable to read directory " + source);
    return;
  }

  const std::string temporary = TemporaryDirectoryName(source);
  // A tree that could not all be moved back (too deep for the host's path limit under the
  // longer parked name, or a directory that cannot be read) is not parked: its mail stays
  // where the server finds it.
  const std::size_t longer_by =
      temporary.size() > source.size() ? temporary.size() - source.size() : 0;
  if (!filesys::TreeWithinHostLimits(source, longer_by)) {
    PrintLine("* Unable to compact " + source +
              ": part of its tree cannot be reached; it is left as it is.");
    return;
  }
  if (!all_movable(source)) return;
  const double start = clock_seconds();
  if (filesys::FileInfo(temporary) && !recover_leftover(source, temporary, source_is_new)) {
    return;
  }
  // The rebuilt directory takes the host spelling of the one it replaces, and the parked one
  // keeps its base, so that a rebuild cut short still knows it.
  const std::optional<std::string> spelling = filesys::HostNameOf(source);
  filesys::JournalRecord parked("directory_moved", temporary);
  parked.From(source);
  // The temporary name is free now, so this rename cannot erase anything.
  if (filesys::FileInfo(temporary) ||
      !filesys::RenameFile(source, temporary, filesys::NewSpelling::kLikeOld)) {
    PrintLine("* Unable to rename source directory to temporary directory.");
    PrintLine("  (Source: " + source + " Temp: " + temporary + ")");
    return;
  }
  parked.Write();
  // The parked directory is named as the host spells it while it is there: it is gone by
  // the time the rebuild's record is written.
  filesys::JournalRecord rebuilt("compacted", source);
  filesys::JournalRecord unfinished("compaction_unfinished", source);
  rebuilt.From(temporary);
  unfinished.From(temporary);
  MoveTree(temporary, source, kUnlockExtension, spelling ? *spelling : std::string());
  if (filesys::FileInfo(temporary)) {
    put_back_whole(source, temporary);
    if (filesys::FileInfo(temporary)) unfinished.Write();
    return;
  }
  const std::int64_t seconds = ElapsedSeconds(start, base::SecondsSinceMidnight());
  PrintLine("  It took" + base::NumberText(seconds) + " second(s) to compact " + source);
  rebuilt.Write();
}

void CompactDirectories() {
  if (ServerRunning(config::ControlFilePath)) {
    PrintLine("  Error: MAVO is running! Unable to compact directories!");
    return;
  }
  for (const std::string& directory_entry : config::MailboxDirs) {
    if (directory_entry.empty()) continue;
    PrintLine("* Compacting " + directory_entry);
    base::Guard(base::kPlaceCompaction, [&] { UnextendDirectory(directory_entry); });
    filesys::FlushRunJournal();
  }
}

}  // namespace boxmend::compaction
