#include "filesys/directory_cache.h"

#include <dirent.h>
#include <fcntl.h>  // AT_FDCWD
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "filesys/dos_names.h"
#include "filesys/host_calls.h"
#include "filesys/host_paths.h"
#include "filesys/resolve_beneath.h"

namespace boxmend::filesys {
namespace {

// Mailbox directories are walked one after the other (a compaction works on three at a
// time); a handful of indexes is plenty, and dropping them all now and then keeps memory
// bounded on a store with a thousand directories or with a few huge ones. An index costs
// about 150 bytes a name.
constexpr std::size_t kMostIndexes = 16;
constexpr std::size_t kMostIndexedNames = 100000;

// Mailbox paths are asked about over and over, and each walk costs a lookup per component.
constexpr std::size_t kMostWalks = 65536;

// An erase or a state change reads the same names before and after its call.
constexpr std::size_t kMostEntriesSeen = 1024;

// Every change of an extended attribute sets the change time to the time of that change, so
// a value read when the change time was already well in the past holds for as long as the
// change time stays the same. A value read while the change time was recent (it may be
// followed by a change within the same clock tick, or within the granularity of a file
// system that keeps whole seconds or two) holds only for the layer operation that read it.
constexpr std::size_t kMostKnownAttribs = 4096;
constexpr std::time_t kSettledAfterSeconds = 3;

// True when the two stamps of the host are the same to the nanosecond.
bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void Insert(NameIndex& names, const std::string& host_name) {
  std::vector<std::string>& spellings = names[UpperAscii(host_name)];
  auto at = std::lower_bound(spellings.begin(), spellings.end(), host_name);
  if (at == spellings.end() || *at != host_name) spellings.insert(at, host_name);
}

void Remove(NameIndex& names, const std::string& host_name) {
  auto spellings = names.find(UpperAscii(host_name));
  if (spellings == names.end()) return;
  std::erase(spellings->second, host_name);
  if (spellings->second.empty()) names.erase(spellings);
}

// False when the directory cannot be read to its end: a listing cut short by a failing read
// is no listing, or the names behind the failure would count as missing until the directory
// next changes.
// The directory is opened beneath its drive's root: a directory swapped for a link that
// leads out of the drive lists nothing.
bool ReadDirectory(const std::string& host_dir, NameIndex& names) {
  DIR* dir = OpenDirBeneath(host_dir);
  if (dir == nullptr) return false;
  bool whole = true;
  for (;;) {
    errno = 0;
    struct dirent* entry = Host().read_dir(dir);
    if (entry == nullptr) {
      whole = errno == 0;
      break;
    }
    if (IsDosName(entry->d_name)) Insert(names, entry->d_name);
  }
  Host().close_dir(dir);
  return whole;
}

}  // namespace

void DirectoryCache::BeginOperation(std::uint64_t resumed) {
  if (depth_++ == 0 && (resumed == 0 || resumed != last_operation_)) ++last_operation_;
}

void DirectoryCache::EndOperation() { --depth_; }

std::uint64_t DirectoryCache::Operation() const { return depth_ > 0 ? last_operation_ : 0; }

const NameIndex* DirectoryCache::IndexOf(const std::string& host_dir) {
  const std::uint64_t operation = Operation();
  auto seen = indexes_.find(host_dir);
  if (operation != 0 && seen != indexes_.end() && seen->second.checked_in == operation) {
    return &seen->second.names;
  }
  ++index_reads_;
  struct stat info;
  if (Host().stat_at(AT_FDCWD, host_dir.c_str(), &info, 0) != 0 || !S_ISDIR(info.st_mode)) {
    // Gone behind our back: a remembered walk may lead here.
    indexes_.erase(host_dir);
    walks_.clear();
    return nullptr;
  }
  if (seen != indexes_.end()) {
    Index& index = seen->second;
    if (index.device == info.st_dev && index.inode == info.st_ino &&
        SameTime(index.modified, info.st_mtim)) {
      index.checked_in = operation;
      return &index.names;
    }
    indexes_.erase(seen);
  }
  std::size_t indexed_names = 0;
  for (const auto& [dir, known] : indexes_) indexed_names += known.names.size();
  if (indexes_.size() >= kMostIndexes || indexed_names >= kMostIndexedNames) indexes_.clear();
  Index index;
  index.device = info.st_dev;
  index.inode = info.st_ino;
  index.modified = info.st_mtim;
  index.checked_in = operation;
  if (!ReadDirectory(host_dir, index.names)) return nullptr;
  return &indexes_.emplace(host_dir, std::move(index)).first->second.names;
}

const NameIndex* DirectoryCache::LastIndexOf(const std::string& host_dir) const {
  auto known = indexes_.find(host_dir);
  return known == indexes_.end() ? nullptr : &known->second.names;
}

void DirectoryCache::SeenNow() {
  const std::uint64_t operation = Operation();
  if (seen_in_ != operation) {
    seen_.clear();
    seen_in_ = operation;
  }
}

bool DirectoryCache::Lstat(const std::string& host_path, struct stat& info) {
  SeenNow();
  if (seen_in_ != 0) {
    auto known = seen_.find(host_path);
    if (known != seen_.end()) {
      info = known->second;
      return true;
    }
  }
  if (Host().stat_at(AT_FDCWD, host_path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (seen_in_ != 0) {
    if (seen_.size() >= kMostEntriesSeen) seen_.clear();
    seen_.emplace(host_path, info);
  }
  return true;
}

const std::string* DirectoryCache::RememberedWalk(std::string_view key) const {
  auto known = walks_.find(key);
  return known == walks_.end() ? nullptr : &known->second;
}

void DirectoryCache::RememberWalk(std::string key, const std::string& host_dir) {
  if (walks_.size() >= kMostWalks) walks_.clear();
  walks_.emplace(std::move(key), host_dir);
}

bool DirectoryCache::Holds(const KnownAttrib& known, const struct timespec& changed) const {
  const std::uint64_t operation = Operation();
  return SameTime(known.changed, changed) &&
         (known.settled || (operation != 0 && known.operation == operation));
}

std::optional<std::uint8_t> DirectoryCache::DosAttribOf(
    const struct stat& info, const std::function<std::optional<std::uint8_t>()>& read) {
  const std::uint64_t operation = Operation();
  const auto key = std::make_pair(info.st_dev, info.st_ino);
  auto known = attribs_.find(key);
  if (known != attribs_.end()) {
    KnownAttrib& attrib = known->second;
    if (operation != 0 && attrib.renamed_in == operation) {
      // The layer's own rename set the change time; the value is the one it had.
      attrib = KnownAttrib{info.st_ctim, attrib.dos, false, operation, 0};
    }
    if (Holds(attrib, info.st_ctim)) return attrib.dos;
  }
  // Taken before the read: a change after it cannot carry the change time seen.
  struct timespec now = {};
  const bool have_now = ::clock_gettime(CLOCK_REALTIME, &now) == 0;
  KnownAttrib attrib;
  attrib.changed = info.st_ctim;
  attrib.dos = read();
  attrib.settled = have_now && info.st_ctim.tv_sec + kSettledAfterSeconds < now.tv_sec;
  attrib.operation = operation;
  if (!attrib.settled && operation == 0) {
    if (known != attribs_.end()) attribs_.erase(known);
    return attrib.dos;
  }
  if (attribs_.size() >= kMostKnownAttribs) attribs_.clear();
  attribs_.insert_or_assign(key, attrib);
  return attrib.dos;
}

// After the layer's own change the directory's new time belongs to the index again.
void DirectoryCache::Restamp(const std::string& host_dir, Index& index) {
  struct stat info;
  if (Host().stat_at(AT_FDCWD, host_dir.c_str(), &info, 0) == 0) {
    index.modified = info.st_mtim;
    index.checked_in = Operation();
  } else {
    indexes_.erase(host_dir);
  }
}

void DirectoryCache::EntryAdded(const std::string& host_dir, const std::string& host_name) {
  seen_.erase(JoinHost(host_dir, host_name));
  auto found = indexes_.find(host_dir);
  if (found == indexes_.end()) return;
  Insert(found->second.names, host_name);
  Restamp(host_dir, found->second);
}

void DirectoryCache::EntryRemoved(const std::string& host_dir, const std::string& host_name) {
  seen_.erase(JoinHost(host_dir, host_name));
  auto found = indexes_.find(host_dir);
  if (found == indexes_.end()) return;
  Remove(found->second.names, host_name);
  Restamp(host_dir, found->second);
}

void DirectoryCache::DirectoryRemoved(const std::string& host_dir,
                                      const std::string& host_name) {
  ForgetAtOrBelow(JoinHost(host_dir, host_name));
  EntryRemoved(host_dir, host_name);
}

void DirectoryCache::EntryRenamed(const std::string& from_dir, const std::string& from_name,
                                  const std::string& to_dir, const std::string& to_name,
                                  const struct stat& before) {
  MarkRenamed(before);
  if (S_ISDIR(before.st_mode)) ForgetAtOrBelow(JoinHost(from_dir, from_name));
  if (from_dir != to_dir) {
    EntryRemoved(from_dir, from_name);
    EntryAdded(to_dir, to_name);
    return;
  }
  // One read of the directory when both names are in the same one.
  seen_.erase(JoinHost(from_dir, from_name));
  SeenUnder(JoinHost(to_dir, to_name), before);
  auto found = indexes_.find(from_dir);
  if (found == indexes_.end()) return;
  Remove(found->second.names, from_name);
  Insert(found->second.names, to_name);
  Restamp(from_dir, found->second);
}

// The rename answered for the entry it moved: the same file under its new name, as its lstat
// before the rename saw it (a rename changes only its change time, which the attribute value
// carried over the rename does not go by within the operation). A directory is read
// afresh.
void DirectoryCache::SeenUnder(const std::string& host_path, const struct stat& before) {
  seen_.erase(host_path);
  SeenNow();
  if (seen_in_ == 0 || S_ISDIR(before.st_mode)) return;
  if (seen_.size() >= kMostEntriesSeen) seen_.clear();
  seen_.emplace(host_path, before);
}

void DirectoryCache::EntryReplaced(const std::string& host_dir, const std::string& from_name,
                                   const std::string& to_name, const struct stat& before) {
  MarkRenamed(before);
  seen_.erase(JoinHost(host_dir, from_name));
  SeenUnder(JoinHost(host_dir, to_name), before);
  auto found = indexes_.find(host_dir);
  if (found == indexes_.end()) return;
  Remove(found->second.names, to_name);
  Remove(found->second.names, from_name);
  Insert(found->second.names, to_name);
  Restamp(host_dir, found->second);
}

void DirectoryCache::DirectoryStale(const std::string& host_dir) { indexes_.erase(host_dir); }

// A rename keeps user.DOSATTRIB, so a value known for the file before it is still its value
// for the rest of the operation under way, although the rename moved its change time on.
void DirectoryCache::MarkRenamed(const struct stat& before) {
  auto known = attribs_.find(std::make_pair(before.st_dev, before.st_ino));
  if (known != attribs_.end() && Holds(known->second, before.st_ctim)) {
    known->second.renamed_in = Operation();
  }
}

void DirectoryCache::AttributesChanged(const std::string& host_path, const struct stat& info) {
  seen_.erase(host_path);
  attribs_.erase(std::make_pair(info.st_dev, info.st_ino));
}

// A directory that the layer renamed or removed: what is known of it and below it goes.
void DirectoryCache::ForgetAtOrBelow(const std::string& host_path) {
  seen_.clear();
  // Only what lies at or below the directory goes: a tree move renames one directory after
  // the other, and the paths resolved elsewhere stay good.
  const std::string below = JoinHost(host_path, "");
  auto at_or_below = [&](const std::string& path) {
    return path == host_path || path.compare(0, below.size(), below) == 0;
  };
  std::erase_if(indexes_, [&](const auto& item) { return at_or_below(item.first); });
  // A remembered walk went through nothing but the ancestors of where it led (walks with
  // ".." are not remembered), so the walks that led elsewhere stay good.
  std::erase_if(walks_, [&](const auto& item) { return at_or_below(item.second); });
}

void DirectoryCache::ForgetEverything() {
  seen_.clear();
  attribs_.clear();
  indexes_.clear();
  walks_.clear();
}

DirectoryCache& LayerCache() {
  static DirectoryCache cache;
  return cache;
}

}  // namespace boxmend::filesys
