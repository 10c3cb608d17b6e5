#include "compaction/tree_move.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "base/console.h"
#include "base/text_helpers.h"
#include "filesys/change_journal.h"
#include "filesys/directory_search.h"
#include "filesys/dos_attributes.h"
#include "filesys/dos_calls.h"
#include "filesys/dos_names.h"
#include "filesys/file_info.h"
#include "filesys/file_traits.h"
#include "filesys/removal.h"
#include "mailbox/mailbox_state.h"

namespace boxmend::compaction {

namespace {

using base::PrintLine;
using base::VerboseLine;

bool is_busy_name(std::string_view name) {
  return name.size() >= 3 && filesys::UpperAscii(name.substr(name.size() - 3)) == "BSY";
}

// The line for a file that stays where it is because its new name is taken: both are mail,
// and the one left waits there for someone to look at it.
void report_taken(const std::string& what, const std::string& file, const std::string& taken) {
  PrintLine("* Unable to " + what + " " + file + ": " + taken + " already exists.");
}

bool move_tree(std::string_view source_path, std::string_view destination_path,
               std::string_view unlock_extension, std::string_view destination_host_name);

// True when the file left the source.
bool move_file(const std::string& source, const std::string& destination, const std::string& name,
               std::string_view unlock_extension) {
  const std::string from = source + "\\" + name;
  const std::string to = destination + "\\" + name;
  if (filesys::FileInfo(to)) {
    report_taken("move", from, to);
    return false;
  }
  filesys::JournalRecord moved("moved", to);
  moved.From(from);
  // The rename never replaces: a name taken since the check above (the mail server delivering
  // into the rebuilt directory) leaves both files where they are.
  if (!filesys::RenameFile(from, to)) {
    if (filesys::FileInfo(to) && filesys::FileInfo(from)) {
      report_taken("move", from, to);
    } else {
      PrintLine("* Unable to move " + from);
    }
    return false;
  }
  moved.SizeNow().Write();
  VerboseLine("  Moving " + from + " " + to);
  if (!is_busy_name(name)) return true;
  VerboseLine("  Unlocking " + to + " (" + std::string(unlock_extension) + ")");
  // A busy file beside its folder file, here or still to come from the source, stays busy:
  // the next state sweep merges the two.
  const std::string unlocked = mailbox::Companion(to, unlock_extension);
  const std::string coming = mailbox::Companion(from, unlock_extension);
  for (const std::string& taken : {unlocked, coming}) {
    if (filesys::FileInfo(taken)) {
      report_taken("unlock", to, taken);
      return true;
    }
  }
  if (!mailbox::UnlockMoved(to, unlocked) && filesys::FileInfo(unlocked)) {
    // Delivered meanwhile: the busy file stays busy beside it, for the next sweep to merge.
    report_taken("unlock", to, unlocked);
  }
  return true;
}

// True when the entry left the source.
bool move_entry(const std::string& source, const std::string& destination,
                const filesys::DirEntry& entry, std::string_view unlock_extension) {
  const std::string from = source + "\\" + entry.name;
  if (!filesys::FileInfo(from)) return true;
  if (filesys::InfoIsDirectory() && (entry.attributes & filesys::kAttrDirectory) != 0) {
    VerboseLine("  Found subdirectory " + base::Quoted(entry.name));
    return move_tree(from, destination + "\\" + entry.name, unlock_extension, {});
  }
  return move_file(source, destination, entry.name, unlock_extension);
}

// The destination exists as a directory afterwards; a new one takes the source's traits.
bool prepare_destination(const std::string& source, const std::string& destination,
                         std::string_view host_name) {
  if (filesys::FileInfo(destination)) return IsTreeDirectory(destination);
  if (!filesys::MakePath(destination, host_name) || !IsTreeDirectory(destination)) return false;
  if (!filesys::CopyDirectoryTraits(source, destination)) {
    PrintLine("* Warning: Unable to give " + destination + " the owner and permissions of " +
              source);
  }
  return true;
}

}  // namespace

bool IsTreeDirectory(std::string_view path) {
  if (filesys::IsSymbolicLink(path)) {
    filesys::FileInfo(path);
    return false;
  }
  return filesys::FileInfo(path) && filesys::InfoIsDirectory();
}

std::string FirstEntry(std::uint8_t mask, std::string_view pattern) {
  const std::optional<filesys::DirEntry> first = filesys::FirstMatch(pattern, mask);
  return first ? first->name : std::string();
}

namespace {

// MoveTree; true when the source is gone afterwards.
bool move_tree(std::string_view source_path, std::string_view destination_path,
               std::string_view unlock_extension, std::string_view destination_host_name) {
  const std::string source = base::WithoutTrailingBackslashes(source_path);
  const std::string destination = base::WithoutTrailingBackslashes(destination_path);
  if (!IsTreeDirectory(source)) return false;
  VerboseLine("  Processing directory " + source);
  if (!filesys::CanListDirectory(source)) {
    PrintLine("* Unable to read directory " + source);
    return false;
  }
  if (!prepare_destination(source, destination, destination_host_name)) {
    PrintLine("* Unable to create destination path " + destination);
    return false;
  }

  // Each entry is taken once, in listing order; a new listing after the pass picks up
  // anything that appeared meanwhile. An entry that stays (it cannot be moved, or its name is
  // taken) is not taken again, so the walk ends whatever is left. Only the names that stayed
  // are remembered: a directory of any size is moved in bounded memory.
  const std::string pattern = source + "\\*.*";
  std::unordered_set<std::string> stayed;
  bool empty = false;
  while (!empty) {
    bool took_new = false;
    empty = true;
    filesys::ForEachEntry(pattern, filesys::kAttrAllEntries, [&](const filesys::DirEntry& entry) {
      empty = false;
      if (stayed.count(entry.name) != 0) return true;
      took_new = true;
      if (!move_entry(source, destination, entry, unlock_extension)) stayed.insert(entry.name);
      return true;
    });
    if (!took_new) break;
  }
  if (!empty) return false;

  // Only an empty directory is removed: whatever appeared since the last listing survives.
  VerboseLine("  Removing directory " + source);
  filesys::DosRemoveDir(source);
  if (!filesys::FileInfo(source)) return true;
  PrintLine("* Unable to remove directory " + source);
  return false;
}

}  // namespace

void MoveTree(std::string_view source_path, std::string_view destination_path,
              std::string_view unlock_extension, std::string_view destination_host_name) {
  move_tree(source_path, destination_path, unlock_extension, destination_host_name);
}

}  // namespace boxmend::compaction
