#include "filesys/dos_calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "filesys/change_journal.h"
#include "filesys/directory_cache.h"
#include "filesys/dos_attributes.h"
#include "filesys/dos_failure.h"
#include "filesys/dos_names.h"
#include "filesys/dos_paths.h"
#include "filesys/drives.h"
#include "filesys/host_calls.h"
#include "filesys/host_entries.h"
#include "filesys/resolve_beneath.h"

namespace boxmend::filesys {
namespace {

// An existing entry named by a DOS path without wildcards.
struct Found {
  SplitPath split;
  std::string host_name;
  std::string host_path;
  DirEntry entry;
  struct stat info;  // the lstat the entry came from
};

// R, H, S and A are read only when with_dos_attrib is set.
std::optional<Found> FindEntry(std::string_view dos_path, int& error, bool with_dos_attrib) {
  std::optional<SplitPath> split = SplitDosPath(dos_path);
  if (!split) {
    error = kDosPathNotFound;
    return std::nullopt;
  }
  error = kDosFileNotFound;
  if (split->last.empty() || HasWildcard(split->last)) return std::nullopt;
  std::optional<HostMatch> match = LookUpHostName(split->host_dir, split->last);
  if (!match) return std::nullopt;
  std::optional<DirEntry> entry =
      HostEntryOf(match->path, match->name, match->info, with_dos_attrib);
  if (!entry) return std::nullopt;
  return Found{std::move(*split), std::move(match->name), std::move(match->path), std::move(*entry),
               match->info};
}

// A name still to be made: its parent must exist and nothing of that name (any case) may.
std::optional<SplitPath> NewName(std::string_view dos_path, int& error) {
  std::optional<SplitPath> split = SplitDosPath(dos_path);
  error = kDosPathNotFound;
  if (!split || split->last.empty() || HasWildcard(split->last) || !IsDosName(split->last)) {
    return std::nullopt;
  }
  error = kDosAccessDenied;
  if (FindHostName(split->host_dir, split->last)) return std::nullopt;
  error = kDosOk;
  return split;
}

// The DOS error of a directory that could not be opened beneath its drive's root: one that a
// link swapped in leads out of the drive is refused (5), as any file there is.
int BeneathError(const BeneathDir& dir) {
  return dir.error() == EXDEV ? kDosAccessDenied : DosErrorOf(dir.error());
}

// Moves from_name in from_dir to to_name in to_dir, never replacing an entry that appears
// there meanwhile. File systems without RENAME_NOREPLACE get link + unlink for files, which
// refuses just as well; a directory is then not moved at all rather than moved with a race.
int RenameNoReplace(const BeneathDir& from_dir, const std::string& from_name,
                    const BeneathDir& to_dir, const std::string& to_name, bool is_directory) {
  const char* from = from_name.c_str();
  const char* to = to_name.c_str();
  if (Host().rename_at(from_dir.fd(), from, to_dir.fd(), to, RENAME_NOREPLACE) == 0) {
    return kDosOk;
  }
  int host_error = errno;
  if (host_error == EEXIST) return kDosAccessDenied;
  if (host_error != EINVAL && host_error != ENOSYS) return DosErrorOf(host_error);
  if (is_directory) return kDosAccessDenied;
  if (Host().link_at(from_dir.fd(), from, to_dir.fd(), to, 0) != 0) {
    return errno == EEXIST ? kDosAccessDenied : DosErrorOf(errno);
  }
  if (Host().unlink_at(from_dir.fd(), from, 0) != 0) {
    int unlink_error = errno;
    Host().unlink_at(to_dir.fd(), to, 0);
    return DosErrorOf(unlink_error);
  }
  return kDosOk;
}

// Why 41h would not delete the entry: one that a plain search does not list is not found, a
// read-only one is refused. kDosOk when it would.
int DeleteRefusal(const Found& found) {
  if ((found.entry.attributes & (kAttrHidden | kAttrSystem | kAttrDirectory)) != 0) {
    return kDosFileNotFound;
  }
  return (found.entry.attributes & kAttrReadOnly) != 0 ? kDosAccessDenied : kDosOk;
}

bool IsWorkingDirectoryAt(const std::string& host_path) {
  std::string cwd = HostWorkingDirectory();
  return cwd == host_path || cwd.compare(0, host_path.size() + 1, JoinHost(host_path, "")) == 0;
}

// The one rename that may replace: the original is to go at this very step, and a rename
// leaves no moment at which neither file holds the name.
int RenameOver(const BeneathDir& dir, const std::string& from, const std::string& to) {
  if (Host().rename_at(dir.fd(), from.c_str(), dir.fd(), to.c_str(), 0) != 0) {
    return DosErrorOf(errno);
  }
  return kDosOk;
}

// The replace of an original held under a lease (DosReplaceHeld): checked, exchanged, checked
// again, and only then erased under the copy's old name.
int ExchangeHeld(const BeneathDir& dir, const std::string& from, const std::string& to,
                 const DosFile& held) {
  if (!held.LeaseSole()) return kDosSharingViolation;
  if (Host().rename_at(dir.fd(), from.c_str(), dir.fd(), to.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return DosErrorOf(errno);
    return RenameOver(dir, from, to);
  }
  if (!held.LeaseSole() &&
      Host().rename_at(dir.fd(), from.c_str(), dir.fd(), to.c_str(), RENAME_EXCHANGE) == 0) {
    return kDosSharingViolation;
  }
  // Should the original not go, it stays under the copy's name, which the next run's state
  // sweep erases; the mail is in the copy either way.
  Host().unlink_at(dir.fd(), from.c_str(), 0);
  return kDosOk;
}

// DosReplace, with held the original's handle when the run holds it open (else nullptr).
int Replace(std::string_view from_dos_path, std::string_view to_dos_path, const DosFile* held) {
  int error = kDosOk;
  std::optional<Found> to = FindEntry(to_dos_path, error, true);
  if (!to) return error;
  error = DeleteRefusal(*to);
  if (error != kDosOk) return error;
  std::optional<Found> from = FindEntry(from_dos_path, error, false);
  if (!from) return error;
  if ((from->entry.attributes & kAttrDirectory) != 0 || from->split.host_dir != to->split.host_dir) {
    return kDosFileNotFound;
  }
  if (from->host_name == to->host_name) return kDosAccessDenied;
  std::optional<DirectoryCache::ChangeHold> change;
  change.emplace(LayerCache(), to->split.host_dir);
  {
    const BeneathDir dir(to->split.host_dir);
    if (dir.fd() < 0) return BeneathError(dir);
    error = held != nullptr && held->Leased()
                ? ExchangeHeld(dir, from->host_name, to->host_name, *held)
                : RenameOver(dir, from->host_name, to->host_name);
  }
  if (error != kDosOk) return error;
  LayerCache().EntryReplaced(from->split.host_dir, from->host_name, to->host_name, from->info);
  change.reset();
  JournalReplaced(to_dos_path, to->host_path, static_cast<std::uint64_t>(to->info.st_size),
                  from_dos_path, from->host_path, static_cast<std::uint64_t>(from->info.st_size));
  return kDosOk;
}

}  // namespace

int DosDelete(std::string_view dos_path) {
  int error = kDosOk;
  std::optional<Found> found = FindEntry(dos_path, error, true);
  if (!found) return error;
  error = DeleteRefusal(*found);
  if (error != kDosOk) return error;
  const BeneathDir dir(found->split.host_dir);
  if (dir.fd() < 0) return BeneathError(dir);
  std::optional<DirectoryCache::ChangeHold> change;
  change.emplace(LayerCache(), found->split.host_dir);
  if (Host().unlink_at(dir.fd(), found->host_name.c_str(), 0) != 0) return DosErrorOf(errno);
  LayerCache().EntryRemoved(found->split.host_dir, found->host_name);
  change.reset();
  JournalErased(dos_path, found->host_path, static_cast<std::uint64_t>(found->info.st_size));
  return kDosOk;
}

int DosDeleteRefusal(std::string_view dos_path) {
  int error = kDosOk;
  std::optional<Found> found = FindEntry(dos_path, error, true);
  return found ? DeleteRefusal(*found) : error;
}

int DosRename(std::string_view from_dos_path, std::string_view to_dos_path,
              NewSpelling spelling) {
  int error = kDosOk;
  // DOS renames read-only, hidden and system entries alike.
  std::optional<Found> from = FindEntry(from_dos_path, error, false);
  if (!from) return error;
  std::optional<SplitPath> to = SplitDosPath(to_dos_path);
  if (!to || to->last.empty() || HasWildcard(to->last) || !IsDosName(to->last)) {
    return kDosPathNotFound;
  }
  if (to->drive != from->split.drive) return kDosNotSameDevice;
  std::optional<std::string> taken = FindHostName(to->host_dir, to->last);
  bool only_case_changes =
      taken && to->host_dir == from->split.host_dir && *taken == from->host_name;
  if (taken && !only_case_changes) return kDosAccessDenied;
  if (only_case_changes && to->last == from->host_name) return kDosOk;
  if (spelling == NewSpelling::kLikeOld) to->last = KeptSpelling(from->host_name, to->last);
  bool is_directory = (from->entry.attributes & kAttrDirectory) != 0;
  std::optional<DirectoryCache::ChangeHold> change;
  change.emplace(LayerCache(), from->split.host_dir, to->host_dir);
  {
    // Both names usually lie in one directory: it is opened once.
    const BeneathDir from_dir(from->split.host_dir);
    if (from_dir.fd() < 0) return BeneathError(from_dir);
    std::optional<BeneathDir> other_dir;
    if (to->host_dir != from->split.host_dir) other_dir.emplace(to->host_dir);
    const BeneathDir& to_dir = other_dir ? *other_dir : from_dir;
    if (to_dir.fd() < 0) return BeneathError(to_dir);
    error = RenameNoReplace(from_dir, from->host_name, to_dir, to->last, is_directory);
  }
  if (error != kDosOk) {
    // Mail delivered meanwhile may have made the name the index did not hold.
    LayerCache().DirectoryStale(to->host_dir);
    return error;
  }
  LayerCache().EntryRenamed(from->split.host_dir, from->host_name, to->host_dir, to->last,
                            from->info);
  change.reset();
  TakeJournalCreated(from->host_path);
  if (is_directory) LetGoWorkingDirectoryAt(from->host_path);
  return kDosOk;
}

int DosReplace(std::string_view from_dos_path, std::string_view to_dos_path) {
  return Replace(from_dos_path, to_dos_path, nullptr);
}

int DosReplaceHeld(std::string_view from_dos_path, std::string_view to_dos_path,
                   const DosFile& held) {
  return Replace(from_dos_path, to_dos_path, &held);
}

int DosExchange(std::string_view first_dos_path, std::string_view second_dos_path) {
  int error = kDosOk;
  const std::optional<Found> first = FindEntry(first_dos_path, error, false);
  if (!first) return error;
  const std::optional<Found> second = FindEntry(second_dos_path, error, false);
  if (!second) return error;
  if (first->split.drive != second->split.drive) return kDosNotSameDevice;
  {
    const BeneathDir first_dir(first->split.host_dir);
    if (first_dir.fd() < 0) return BeneathError(first_dir);
    const BeneathDir second_dir(second->split.host_dir);
    if (second_dir.fd() < 0) return BeneathError(second_dir);
    if (Host().rename_at(first_dir.fd(), first->host_name.c_str(), second_dir.fd(),
                         second->host_name.c_str(), RENAME_EXCHANGE) != 0) {
      return DosErrorOf(errno);
    }
  }
  // Two trees traded places: what the layer knew of either no longer holds.
  LayerCache().ForgetEverything();
  LetGoWorkingDirectoryAt(first->host_path);
  LetGoWorkingDirectoryAt(second->host_path);
  return kDosOk;
}

int DosMakeDir(std::string_view dos_path) {
  int error = kDosOk;
  std::optional<SplitPath> split = NewName(dos_path, error);
  if (!split) return error;
  const BeneathDir dir(split->host_dir);
  // A parent that went away since it was resolved is a missing path, as DOS says it.
  if (dir.fd() < 0) return dir.error() == ENOENT ? kDosPathNotFound : BeneathError(dir);
  if (Host().make_dir_at(dir.fd(), split->last.c_str(), 0777) != 0) {
    if (errno == ENOENT) return kDosPathNotFound;
    return errno == EEXIST ? kDosAccessDenied : DosErrorOf(errno);
  }
  LayerCache().EntryAdded(split->host_dir, split->last);
  return kDosOk;
}

int DosRemoveDir(std::string_view dos_path) {
  int error = kDosOk;
  std::optional<Found> found = FindEntry(dos_path, error, false);
  if (!found) return kDosPathNotFound;
  if ((found->entry.attributes & kAttrDirectory) == 0) return kDosPathNotFound;
  // Removing the working directory would leave the program without a current directory.
  if (IsWorkingDirectoryAt(found->host_path)) return kDosAccessDenied;
  const BeneathDir dir(found->split.host_dir);
  if (dir.fd() < 0) return BeneathError(dir);
  if (Host().unlink_at(dir.fd(), found->host_name.c_str(), AT_REMOVEDIR) != 0) {
    return DosErrorOf(errno);
  }
  LayerCache().DirectoryRemoved(found->split.host_dir, found->host_name);
  return kDosOk;
}

}  // namespace boxmend::filesys
