#include "housekeeping/sweeps.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/run_end.h"
#include "base/run_options.h"
#include "config/mailbox_list.h"
#include "filesys/change_journal.h"
#include "filesys/directory_search.h"
#include "filesys/file_info.h"
#include "filesys/removal.h"
#include "housekeeping/merge.h"
#include "housekeeping/refused_file.h"
#include "mailbox/mailbox_state.h"

namespace boxmend::housekeeping {
namespace {

using base::PrintLine;

// Visits the path of every file in the directory that the pattern matches, in listing order;
// visit may change the directory.
void ForEachListed(const std::string& directory, std::string_view pattern,
                   const std::function<void(const std::string&)>& visit) {
  filesys::ForEachEntry(directory + std::string(pattern), 0, [&](const filesys::DirEntry& entry) {
    visit(directory + entry.name);
    return true;
  });
}

bool MailboxBeside(const std::string& companion_path) {
  return filesys::FileInfo(mailbox::Companion(companion_path, "FLD")) ||
         filesys::FileInfo(mailbox::Companion(companion_path, "BSY"));
}

// A work or temporary copy without its mailbox beside it is what is left of the mailbox
// after a crash between the erase of the busy file and the rename of the copy (or after a
// rename the user was asked to do by hand): it is the mailbox. Answers the copies that
// could not be put in place; they must survive the erase that follows.
std::vector<std::string> RestoreLoneCopies(const std::string& directory, std::string_view pattern) {
  std::vector<std::string> stuck;
  ForEachListed(directory, pattern, [&](const std::string& path) {
    if (MailboxBeside(path)) return;
    PrintLine("   + Restoring " + path + " as " + mailbox::Companion(path, "FLD"));
    if (!mailbox::Box(mailbox::kBoxActivate, path)) {
      PrintLine("   - Warning: unable to restore " + path);
      stuck.push_back(path);
    }
  });
  return stuck;
}

bool Contains(const std::vector<std::string>& paths, const std::string& path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// Erases every copy the pattern matches except the stuck lone ones.
void EraseCopies(const std::string& directory, std::string_view pattern,
                 const std::vector<std::string>& stuck) {
  if (stuck.empty()) {
    filesys::EraseFile(directory + std::string(pattern));
    return;
  }
  ForEachListed(directory, pattern, [&](const std::string& path) {
    if (!Contains(stuck, path)) filesys::EraseFile(path);
  });
}

// Runs the work of one directory; a failure nobody expected is reported and the sweep goes
// on with the next directory.
template <typename Work>
void ForEachDirectory(Work work) {
  for (const std::string& directory : config::MailboxDirs) {
    if (directory.empty()) continue;
    base::Guard(base::kPlaceSweeps, [&] { work(directory); });
    filesys::FlushRunJournal();
  }
}

void SweepIndexDirectory(const std::string& directory) {
  PrintLine("   + " + directory);
  const std::vector<std::string> stuck = RestoreLoneCopies(directory, "*.WRK");
  ForEachListed(directory, "*.WRK", [&](const std::string& path) {
    if (Contains(stuck, path)) return;
    if (!filesys::EraseFile(path)) PrintLine("   - Warning: unable to erase " + base::Quoted(path));
  });
  ForEachListed(directory, "*.IDX", [&](const std::string& path) {
    if (!filesys::EraseFile(path)) PrintLine("   - Warning: unable to erase " + path);
  });
}

void FixDualState(const std::string& busy_path) {
  const std::string folder_path = mailbox::Companion(busy_path, "FLD");
  PrintLine("   + Dual state " + busy_path + "/.FLD fixed");
  base::Guard(
      base::kPlaceMerge, [&] { MergeDuplicate(busy_path, folder_path); },
      [](const base::StepFailure& failure) { ReportRefusedFile(failure.path, failure); });
  const std::string index_path = mailbox::Companion(busy_path, "IDX");
  if (filesys::FileInfo(index_path) && !filesys::EraseFile(index_path)) {
    PrintLine("   * Error: unable to remove " + base::Quoted(index_path));
  }
}

void SweepStateDirectory(const std::string& directory) {
  // Lone copies first, so that where there are none the erases below are what they always were.
  const std::vector<std::string> stuck_bak = RestoreLoneCopies(directory, "*.BAK");
  const std::vector<std::string> stuck_wrk = RestoreLoneCopies(directory, "*.WRK");
  EraseCopies(directory, "*.BAK", stuck_bak);
  EraseCopies(directory, "*.WRK", stuck_wrk);
  ForEachListed(directory, "*.BSY", [&](const std::string& busy_path) {
    if (filesys::FileInfo(mailbox::Companion(busy_path, "FLD"))) {
      FixDualState(busy_path);
      return;
    }
    PrintLine("   + Unlocking " + busy_path);
    if (!mailbox::Box(mailbox::kBoxUnlock, busy_path)) {
      PrintLine("   - Warning: unable to unlock " + busy_path);
    }
  });
}

}  // namespace

void IndexSweep() {
  if (!base::Options.RemoveIndex) return;
  PrintLine("* Removing all index files in the following path" +
            base::Choose(config::MailboxDirs.size() != 1, "s", ""));
  ForEachDirectory(SweepIndexDirectory);
}

void StateSweep() {
  if (base::Options.NetworkMode) return;
  PrintLine("* Searching for dual state and locked mailboxes");
  ForEachDirectory(SweepStateDirectory);
}

void StrandedIndexCheck(std::string_view directory_path) {
  if (base::Options.RemoveIndex) return;
  const std::string directory(directory_path);
  PrintLine("* Scanning for stranded IDX files (IDX with no matching FLD)");
  ForEachListed(directory, "*.IDX", [&](const std::string& index_path) {
    if (filesys::FileInfo(mailbox::Companion(index_path, "FLD"))) return;
    PrintLine("   + Stranded " + index_path + " found without matching .FLD");
    if (!filesys::EraseFile(index_path)) PrintLine("   * Error: unable to remove " + index_path);
  });
}

}  // namespace boxmend::housekeeping
