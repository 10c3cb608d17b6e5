#include "filesys/removal.h"

#include <optional>
#include <string>

#include "base/console.h"
#include "base/run_options.h"
#include "filesys/change_journal.h"
#include "filesys/directory_search.h"
#include "filesys/dos_attributes.h"
#include "filesys/dos_calls.h"
#include "filesys/dos_failure.h"
#include "filesys/dos_names.h"
#include "filesys/dos_file.h"
#include "filesys/dos_paths.h"
#include "filesys/file_info.h"
#include "filesys/file_stamp.h"
#include "filesys/layer_operation.h"

namespace boxmend::filesys {
namespace {

// The text up to and including the last '\', '/' or ':' of a path.
std::string_view DirectoryPart(std::string_view path) {
  std::size_t cut = path.find_last_of("\\/:");
  return cut == std::string_view::npos ? std::string_view() : path.substr(0, cut + 1);
}

std::string WithoutTrailingBackslashes(std::string_view path) {
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  return std::string(path);
}

// 1-based position of the first backslash at or after the 1-based position from; 0 for none.
std::size_t BackslashFrom(const std::string& path, std::size_t from) {
  if (from == 0 || from > path.size()) return 0;
  std::size_t at = path.find('\\', from - 1);
  return at == std::string::npos ? 0 : at + 1;
}

bool IsServerFile(std::string_view name) {
  return UpperAscii(name) == "MAVOLANG.IDX";
}

// The lines of the erase of one file: before it, and after it, judged by the caller.
void ReportErasing(const std::string& path) { base::VerboseLine("  Erasing file " + path); }

bool ReportErased(const std::string& path, bool erased, int error) {
  if (!erased) {
    base::VerboseLine("  Error, file erase failed with" + base::NumberText(error) + " on " +
                        path);
    return false;
  }
  base::DebugLine("Success erasing file");
  return true;
}

}  // namespace

bool EraseFile(std::string_view path) {
  // The delete and the check afterwards are at what the first read found.
  LayerOperation operation;
  std::string text(path);
  if (!FileInfo(text)) {
    base::DebugLine("Request to erase " + text + ", but file not found.");
    return true;
  }
  if (InfoIsDirectory()) {
    base::VerboseLine("  " + text + " looks like a directory, using DELTREE.");
    return DelTree(text);
  }
  std::string_view directory = DirectoryPart(text);
  // The mail server's language index carries the index extension that the sweeps erase.
  if (IsServerFile(std::string_view(text).substr(directory.size()))) return false;
  ReportErasing(text);
  int error = kDosOk;
  if (!HasWildcard(text)) {
    // One name: the delete sees exactly what a plain search would list, and a hidden, system
    // or vanished entry, which that search would not list, leaves no error behind.
    error = DosDelete(text);
    if (error == kDosFileNotFound) error = kDosOk;
  } else {
    ForEachEntry(text, 0, [&](const DirEntry& entry) {
      // A pattern such as *.IDX must not take the server's file with it either.
      if (IsServerFile(entry.name)) return true;
      error = DosDelete(std::string(directory) + entry.name);
      return error == kDosOk;
    });
  }
  return ReportErased(text, !FileInfo(text), error);
}

bool ReplaceFile(std::string_view copy_path, std::string_view original_path) {
  LayerOperation operation;
  const std::string original(original_path);
  ReportErasing(original);
  const int error = DosReplace(copy_path, original);
  return ReportErased(original, error == kDosOk, error);
}

bool ReplaceFile(std::string_view copy_path, std::string_view original_path,
                 const DosFile& held) {
  LayerOperation operation;
  const std::string original(original_path);
  ReportErasing(original);
  const int error = DosReplaceHeld(copy_path, original, held);
  return ReportErased(original, error == kDosOk, error);
}

EmptyErase EraseEmptyFile(std::string_view path) {
  std::optional<DosFile> file;
  try {
    file.emplace(DosFile::Open(path, DosFile::Access::kRead));
  } catch (const LeaseBroken&) {
    return EmptyErase::kInUse;
  } catch (const DosFailure& failure) {
    if (failure.dos_error == kDosFileNotFound) return EmptyErase::kErased;
    return EraseFile(path) ? EmptyErase::kErased : EmptyErase::kRefused;
  }
  if (file->TakeLease() == LeaseTake::kOpenElsewhere || file->Length() != 0 ||
      StampOf(path) != file->OpenedStamp() || (file->Leased() && !file->LeaseSole())) {
    return EmptyErase::kInUse;
  }
  if (!EraseFile(path)) return EmptyErase::kRefused;
  if (!file->Leased() || file->LeaseSole()) return EmptyErase::kErased;
  // A delivery that had found the name just before it went.
  file->AwaitOthersClosed();
  std::string bytes(static_cast<std::size_t>(file->Length()), '\0');
  bytes.resize(file->ReadAt(0, bytes.data(), bytes.size()));
  if (!bytes.empty()) {
    DosFile kept = DosFile::OpenOrMakeForAppend(path);
    kept.Write(bytes);
    kept.Sync();
    kept.Close();
  }
  return EmptyErase::kErased;
}

bool DelTree(std::string_view path) {
  std::string directory = WithoutTrailingBackslashes(path);
  if (!FileInfo(directory)) return false;
  base::VerboseLine("  Removing directory " + directory);
  if (!InfoIsDirectory()) return EraseFile(directory);
  // Each part of the listing is looked at before its entries go, so removing entries while
  // walking it skips nothing; links are listed as plain files and erased as links, so the
  // walk never leaves this tree.
  bool erased = true;
  ForEachEntry(directory + "\\*.*", kAttrDirectory, [&](const DirEntry& entry) {
    std::string full = directory + "\\" + entry.name;
    if (!FileInfo(full)) return true;
    if (InfoIsDirectory()) {
      DelTree(full);
    } else if (!EraseFile(full)) {
      erased = false;
    }
    return erased;
  });
  if (!erased) return false;
  JournalRecord record("directory_removed", directory);
  record.HostPathNow();
  try {
    RemoveDir(directory);
  } catch (const DosFailure&) {
    // Judged below by whether the directory is still there.
  }
  if (FileInfo(directory)) return false;
  record.Write();
  return true;
}

void RemoveDir(std::string_view path) {
  int error = DosRemoveDir(path);
  if (error != kDosOk) throw DosFailure("rmdir", std::string(path), error);
}

bool RenameFile(std::string_view source, std::string_view destination, NewSpelling spelling) {
  if (source.size() >= 2 && destination.size() >= 2 && source[1] == ':' && destination[1] == ':' &&
      UpperAscii(source.substr(0, 1)) != UpperAscii(destination.substr(0, 1))) {
    return false;
  }
  // An existing destination is never erased to make room: with the mail server or another
  // run at work, the file there may be one that was moved in a moment ago, and it would be
  // lost. The rename itself refuses a name that is taken, also one taken meanwhile.
  return DosRename(source, destination, spelling) == kDosOk;
}

bool MakePath(std::string_view path, std::string_view host_name) {
  if (base::Options.NetworkMode) {
    base::PrintLine("  Error: function not available in LAN mode.");
    return false;
  }
  std::string full = WithoutTrailingBackslashes(path);
  base::VerboseLine("  Make directory " + full);
  if (!full.empty() && full.back() == ':') {
    base::VerboseLine("  - Unable to create root path.");
    return true;
  }
  std::size_t p = BackslashFrom(full, 1);
  if (p == 0) {
    base::VerboseLine("  - Path does not contain any slash marks. Malformed?");
    return false;
  }
  bool made = false;
  // A directory made beside existing ones (a tree rebuilt level by level) needs no walk down
  // from the root: with its parent there, every level above it is there too, and the walk
  // would cost a read per level for each directory of a deep tree.
  const std::size_t parent_end = full.rfind('\\');
  if (parent_end != std::string::npos && parent_end > 2 && FileInfo(full.substr(0, parent_end))) {
    if (!FileInfo(full)) {
      const std::string name = full.substr(parent_end + 1);
      DosMakeDir(full.substr(0, parent_end + 1) +
                 (host_name.empty() ? name : KeptSpelling(host_name, name)));
      made = FileInfo(full);
    }
    return made;
  }
  for (;;) {
    std::string part = p == 0 ? full : full.substr(0, p - 1);
    if (!FileInfo(part)) {
      if (p == 1 || (!part.empty() && part.back() == ':')) {
        // A leading backslash or a drive: nothing to create at this level.
        p = BackslashFrom(full, p + 2);
        continue;
      }
      if (p == 0 && !host_name.empty()) {
        // Only the last component stands for the entry the host spelled host_name.
        const std::size_t last = part.find_last_of("\\:") + 1;
        DosMakeDir(part.substr(0, last) + KeptSpelling(host_name, part.substr(last)));
      } else {
        DosMakeDir(part);
      }
      made = FileInfo(part);
    }
    if (p == 0) break;
    p = BackslashFrom(full, p + 1);
  }
  return made;
}

}  // namespace boxmend::filesys
