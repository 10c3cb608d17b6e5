#include "mailbox/mailbox_state.h"

#include <cstdint>
#include <optional>
#include <string>

#include "base/console.h"
#include "base/run_end.h"
#include "filesys/change_journal.h"
#include "filesys/dos_calls.h"
#include "filesys/dos_file.h"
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

namespace {

// The extension a state change gives, or nothing for an option Box does not know.
const char* ExtensionOf(int option) {
  switch (option) {
    case kBoxLock:
    case kBoxMakeBusy:
      return "BSY";
    case kBoxUnlock:
    case kBoxActivate:
      return "FLD";
    case kBoxMarkBad:
      return "BAD";
    default:
      return nullptr;
  }
}

// What Box does before the rename, in the caller's operation: the file looked up, an unlock's
// lock marker erased, the destination looked for. The destination's name when the rename is
// to be made, with size the file's; nothing (with the verbose lines) otherwise.
std::optional<std::string> Destination(int option, const std::string& old_name,
                                       std::uint64_t& size) {
  if (!FileInfo(old_name)) {
    base::VerboseLine("  File not found " + old_name);
    return std::nullopt;
  }
  size = InfoSize();
  const char* extension = ExtensionOf(option);
  if (extension == nullptr) {
    base::VerboseLine(">> Programmer error: unknown case option in Box function!");
    return std::nullopt;
  }
  if (option == kBoxUnlock) EraseFile(Companion(old_name, "LCK"));
  std::string new_name = Companion(old_name, extension);
  if (FileInfo(new_name)) {
    base::VerboseLine("  Rename destination file name already exists.");
    base::VerboseLine("  (" + new_name + ")");
    return std::nullopt;
  }
  return new_name;
}

}  // namespace

bool UnlockWouldBeMade(std::string_view busy_path) {
  const LayerOperation operation;
  const std::string old_name(busy_path);
  std::uint64_t size = 0;
  // Asked of what this operation has seen already: no new read of the host.
  return Destination(kBoxUnlock, old_name, size) && FileInfo(old_name);
}

bool Box(int option, std::string_view path) {
  // The reads before and after the rename are of the same two names in one directory.
  LayerOperation operation;
  std::string old_name(path);
  std::uint64_t size = 0;
  const std::optional<std::string> destination = Destination(option, old_name, size);
  if (!destination) return false;
  const std::string& new_name = *destination;
  const char* event = BoxEvent(option, old_name);
  JournalRecord record(event, new_name);
  record.From(old_name);
  // A mailbox taken from the server is journaled before the rename takes it, so that a run
  // killed while it holds the mailbox leaves the journal saying so.
  const bool takes = std::string_view(ExtensionOf(option)) == "BSY";
  if (takes) record.HostPathOnceRenamed().Size(size).Write();
  // The rename itself refuses an existing destination, so a file that appears between the
  // check above and this call is never erased or replaced.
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

bool ReplaceMailbox(std::string_view copy_path, const filesys::DosFile& held) {
  return filesys::ReplaceFile(copy_path, held.Path(), held);
}

bool MakeMailbox(std::string_view copy_path, std::string_view folder_path) {
  return DosRename(copy_path, folder_path) == base::kDosOk;
}

bool UnlockMoved(std::string_view moved_path, std::string_view unlocked_path) {
  JournalRecord unlocking("unlocked", unlocked_path);
  unlocking.From(moved_path);
  if (!filesys::RenameFile(moved_path, unlocked_path, NewSpelling::kLikeOld)) return false;
  unlocking.SizeNow().Write();
  return true;
}

}  // namespace boxmend::mailbox
