#include "mailbox/mailbox_state.h"

#include "base/console.h"
#include "filesys/change_journal.h"
#include "filesys/dos_calls.h"
#include "filesys/dos_names.h"
#include "filesys/file_info.h"
#include "filesys/layer_operation.h"
#include "filesys/removal.h"

namespace boxmend::mailbox {

using filesys::DosRename;
using filesys::EraseFile;
using filesys::FileInfo;
using filesys::InfoSize;
using filesys::JournalRecord;
using filesys::LayerOperation;
using filesys::NewSpelling;
using filesys::TakeBackLastRecord;
using filesys::UpperAscii;

namespace {

// What a state change did, for the journal: a copy (.BAK, .WRK) that takes the mailbox's
// name is the mailbox restored, whatever state it takes.
const char* BoxEvent(int option, std::string_view old_name) {
  const std::string old_extension =
      UpperAscii(old_name.substr(old_name.size() < 3 ? 0 : old_name.size() - 3));
  if (option != kBoxMarkBad && (old_extension == "BAK" || old_extension == "WRK")) {
    return "restored";
  }
  switch (option) {
    case kBoxLock:
    case kBoxMakeBusy:
      return "locked";
    case kBoxMarkBad:
      return "set_aside";
    default:
      return "unlocked";
  }
}

}  // namespace

std::string Companion(std::string_view path, std::string_view extension) {
  const std::string_view kept = path.substr(0, path.size() < 3 ? 0 : path.size() - 3);
  std::string companion;
  companion.reserve(kept.size() + extension.size());
  companion.append(kept);
  companion.append(extension);
  return companion;
}

bool Box(int option, std::string_view path) {
  // The looks before and after the rename are of the same two names in one directory.
  LayerOperation operation;
  std::string old_name(path);
  if (!FileInfo(old_name)) {
    base::VerboseLine("  File not found " + old_name);
    return false;
  }
  const std::uint64_t size = InfoSize();
  std::string extension;
  switch (option) {
    case kBoxLock:
    case kBoxMakeBusy:
      extension = "BSY";
      break;
    case kBoxUnlock:
    case kBoxHandOn:
      EraseFile(Companion(old_name, "LCK"));
      extension = "FLD";
      break;
    case kBoxActivate:
      extension = "FLD";
      break;
    case kBoxMarkBad:
      extension = "BAD";
      break;
    default:
      base::VerboseLine(">> Programmer error: unknown case option in Box function!");
      return false;
  }
  std::string new_name = Companion(old_name, extension);
  if (FileInfo(new_name)) {
    base::VerboseLine("  Rename destination file name already exists.");
    base::VerboseLine("  (" + new_name + ")");
    return false;
  }
  // Asked of what this operation has seen already: no new look at the host.
  if (option == kBoxHandOn) return FileInfo(old_name);
  const char* event = BoxEvent(option, old_name);
  JournalRecord record(event, new_name);
  record.From(old_name);
  // A mailbox taken from the server is journaled before the rename takes it, so that a run
  // killed while it holds the mailbox leaves the journal saying so.
  const bool takes = extension == "BSY";
  if (takes) record.HostPathOnceRenamed().Size(size).Write();
  // The rename itself refuses an existing destination, so a file that appears between the
  // look above and this call is never erased or replaced.
  DosRename(old_name, new_name, NewSpelling::kLikeOld);
  if (FileInfo(old_name)) {
    if (takes && !TakeBackLastRecord(event, new_name)) {
      JournalRecord("lock_failed", old_name).HostPathNow().Write();
    }
    base::VerboseLine("  Rename failed for " + old_name);
    return false;
  }
  if (FileInfo(new_name)) {
    // A mailbox given back as it was taken, with nothing done to it in between, leaves no
    // record: its lock's record goes again.
    if (!takes &&
        !(std::string_view(event) == "unlocked" && TakeBackLastRecord("locked", old_name))) {
      record.Size(InfoSize()).Write();
    }
    return true;
  }
  base::VerboseLine("  Error: source and destination missing after rename. Data lost?");
  base::VerboseLine("  (" + old_name + " / " + new_name + ")");
  return false;
}

}  // namespace boxmend::mailbox
