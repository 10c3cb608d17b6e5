#include "filesys/directory_cache.h"

#include <dirent.h>
#include <fcntl.h>  // AT_FDCWD
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <functional>

#include "base/console.h"
#include "filesys/dos_names.h"
#include "filesys/host_calls.h"
#include "filesys/host_paths.h"
#include "filesys/resolve_beneath.h"

namespace boxmend::filesys {
namespace {

// Mailbox directories are walked one after the other (a compaction works on three at a
// time, and threads running ahead on a few more); a handful of windows is plenty, and letting
// the one used longest ago go keeps memory bounded on a store with a thousand directories.
constexpr std::size_t kMostWindows = 16;
constexpr std::size_t kMostWindowNames = 2 * kWindowNames;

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

// The layer operations of one thread, and what they have seen. Operations are numbered for
// the whole run, so that a number tells one thread's operation from another's.
struct ThreadOperations {
  int depth = 0;          // how deep the operations under way are nested
  std::uint64_t last = 0;  // the number of the outermost one
  std::uint64_t seen_in = 0;  // the operation whose entries seen holds
  std::unordered_map<std::string, struct stat> seen;
};
thread_local ThreadOperations this_thread;
std::atomic<std::uint64_t> operations_numbered{0};

void SeenNow() {
  const std::uint64_t operation = this_thread.depth > 0 ? this_thread.last : 0;
  if (this_thread.seen_in != operation) {
    this_thread.seen.clear();
    this_thread.seen_in = operation;
  }
}

// The rename answered for the entry it moved: the same file under its new name, as its lstat
// before the rename saw it (a rename changes only its change time, which the attribute value
// carried over the rename does not go by within the operation). A directory is read
// afresh.
void SeenUnder(const std::string& host_path, const struct stat& before) {
  this_thread.seen.erase(host_path);
  SeenNow();
  if (this_thread.seen_in == 0 || S_ISDIR(before.st_mode)) return;
  if (this_thread.seen.size() >= kMostEntriesSeen) this_thread.seen.clear();
  this_thread.seen.emplace(host_path, before);
}

// Windows are held by host directory for each of two kinds of thread: the threads that
// work ahead of the report (each in a directory of its own) and the one that prints it,
// which commits in a directory that a thread ahead may still be working in, at another
// place of it. So neither takes the other's window away at every look-up.
constexpr char kAheadSlot = '\x01';
constexpr char kReportSlot = '\x02';

std::string WindowKey(char slot, const std::string& host_dir) {
  std::string key(1, slot);
  key += host_dir;
  return key;
}

// The calling thread's key for host_dir.
std::string OwnKey(const std::string& host_dir) {
  return WindowKey(base::ReportHeldBack() ? kAheadSlot : kReportSlot, host_dir);
}

// True when the two stamps of the host are the same to the nanosecond.
bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Compares a with b by their upper-cased forms (a_upper, b_upper: already upper-cased).
int CompareUpper(std::string_view a, bool a_upper, std::string_view b, bool b_upper) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const auto x = static_cast<unsigned char>(a_upper ? a[i] : base::UpperAsciiChar(a[i]));
    const auto y = static_cast<unsigned char>(b_upper ? b[i] : base::UpperAsciiChar(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

// The name up to and including its last '.' (all of it without one): the names of one
// mailbox share it, and a window that ends there holds all of them or none.
std::string_view Stem(std::string_view upper) {
  const std::size_t dot = upper.rfind('.');
  return dot == std::string_view::npos ? upper : upper.substr(0, dot + 1);
}

// The spellings of upper that names holds, in byte order.
std::vector<std::string> SpellingsIn(const NameSet& names, std::string_view upper) {
  const auto [first, last] = names.equal_range(UpperName{upper});
  return std::vector<std::string>(first, last);
}

}  // namespace

bool ListingOrder::operator()(std::string_view a, std::string_view b) const {
  const int upper = CompareUpper(a, false, b, false);
  return upper != 0 ? upper < 0 : a < b;
}

bool ListingOrder::operator()(std::string_view name, UpperName key) const {
  return CompareUpper(name, false, key.upper, true) < 0;
}

bool ListingOrder::operator()(UpperName key, std::string_view name) const {
  return CompareUpper(key.upper, true, name, false) < 0;
}

bool DirectoryCache::Window::Covers(std::string_view upper) const {
  return upper >= lo && (!hi || upper < *hi);
}

void DirectoryCache::BeginOperation(std::uint64_t resumed) {
  if (this_thread.depth++ == 0 && (resumed == 0 || resumed != this_thread.last)) {
    this_thread.last = ++operations_numbered;
  }
}

void DirectoryCache::EndOperation() { --this_thread.depth; }

std::uint64_t DirectoryCache::Operation() const {
  return this_thread.depth > 0 ? this_thread.last : 0;
}

std::uint64_t DirectoryCache::LastOperation() const { return this_thread.last; }

void DirectoryCache::SetWindowNames(std::size_t names) {
  const std::lock_guard<std::mutex> lock(mutex_);
  window_names_ = std::max<std::size_t>(names, 2);
}

// Lets the windows used longest ago go until one of names more fits.
void DirectoryCache::MakeRoomFor(std::size_t names) {
  for (;;) {
    std::size_t held = 0;
    auto oldest = windows_.end();
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
      held += it->second.names.size();
      if (oldest == windows_.end() || it->second.used < oldest->second.used) oldest = it;
    }
    if (oldest == windows_.end() ||
        (windows_.size() < kMostWindows && held + names <= kMostWindowNames)) {
      return;
    }
    windows_.erase(oldest);
  }
}

// False when the directory cannot be read to its end: a listing cut short by a failing read
// is no listing, or the names behind the failure would count as missing until the directory
// next changes. The directory is opened beneath its drive's root: a directory swapped for a
// link that leads out of the drive lists nothing. While the directory holds no more names
// than a window does, all of them are kept; past that, the window_names_ first from lo on,
// and one more that tells where the window ends.
DirectoryCache::Window* DirectoryCache::ReadWindow(const std::string& host_dir,
                                                   const struct stat& info,
                                                   const std::string& lo) {
  const std::string key = OwnKey(host_dir);
  windows_.erase(key);
  DIR* dir = OpenDirBeneath(host_dir);
  if (dir == nullptr) return nullptr;
  const std::size_t most = window_names_;
  const ListingOrder before;
  Window window;
  NameSet& names = window.names;
  bool bounded = false;
  bool whole = true;
  for (;;) {
    errno = 0;
    struct dirent* entry = Host().read_dir(dir);
    if (entry == nullptr) {
      whole = errno == 0;
      break;
    }
    const std::string_view name(entry->d_name);
    if (!IsDosName(name)) continue;
    if (bounded && (before(name, UpperName{lo}) ||
                    (names.size() > most && !before(name, *names.rbegin())))) {
      continue;
    }
    names.emplace(name);
    if (!bounded && names.size() > most) {
      // Too many for one window: from here on only the first from lo on are kept.
      bounded = true;
      names.erase(names.begin(), names.lower_bound(UpperName{lo}));
    }
    if (bounded && names.size() > most + 1) names.erase(std::prev(names.end()));
  }
  Host().close_dir(dir);
  if (!whole) return nullptr;
  if (bounded) {
    window.lo = lo;
    if (names.size() > most) {
      // The window ends before the first name it cannot hold, and where it can, before the
      // other names of that name's stem too.
      std::string hi = UpperAscii(*names.rbegin());
      const std::string_view stem = Stem(hi);
      if (stem > lo && names.lower_bound(UpperName{stem}) != names.begin()) {
        hi = std::string(stem);
      } else if (names.lower_bound(UpperName{hi}) == names.begin()) {
        // More spellings of one name than a window holds: those kept, and no more.
        names.erase(std::prev(names.end()));
        hi = UpperAscii(*names.rbegin()) + '\0';
      }
      names.erase(names.lower_bound(UpperName{hi}), names.end());
      window.hi = std::move(hi);
    }
  }
  window.device = info.st_dev;
  window.inode = info.st_ino;
  window.modified = info.st_mtim;
  window.checked_in = Operation();
  MakeRoomFor(names.size());
  Window& held = windows_.emplace(key, std::move(window)).first->second;
  held.used = ++uses_;
  return &held;
}

const DirectoryCache::Window* DirectoryCache::WindowAround(std::unique_lock<std::mutex>& lock,
                                                           const std::string& host_dir,
                                                           std::string_view upper) {
  settled_.wait(lock, [&] {
    auto found = changing_.find(host_dir);
    return found == changing_.end() || found->second.first == std::this_thread::get_id();
  });
  const std::uint64_t operation = Operation();
  auto found = windows_.find(OwnKey(host_dir));
  if (operation != 0 && found != windows_.end() && found->second.checked_in == operation &&
      found->second.Covers(upper)) {
    found->second.used = ++uses_;
    return &found->second;
  }
  struct stat info;
  if (Host().stat_at(AT_FDCWD, host_dir.c_str(), &info, 0) != 0 || !S_ISDIR(info.st_mode)) {
    // Gone behind our back: a remembered walk may lead here.
    EraseWindowsOf(host_dir);
    walks_.clear();
    return nullptr;
  }
  // A directory that changed is read again from where its window began, when that covers
  // the name: a walk goes on from there.
  std::string lo(Stem(upper));
  if (found != windows_.end()) {
    Window& window = found->second;
    if (window.device == info.st_dev && window.inode == info.st_ino &&
        SameTime(window.modified, info.st_mtim)) {
      window.checked_in = operation;
      if (window.Covers(upper)) {
        window.used = ++uses_;
        return &window;
      }
    } else if (window.Covers(upper)) {
      lo = window.lo;
    }
  }
  Window* window = ReadWindow(host_dir, info, lo);
  // So many names between the stem and the name itself that the window ends before it.
  if (window != nullptr && !window->Covers(upper)) {
    window = ReadWindow(host_dir, info, std::string(upper));
  }
  return window;
}

DirectoryCache::Spellings DirectoryCache::SpellingsOf(const std::string& host_dir,
                                                      std::string_view upper) {
  std::unique_lock<std::mutex> lock(mutex_);
  Spellings spellings;
  const Window* window = WindowAround(lock, host_dir, upper);
  if (window == nullptr) return spellings;
  spellings.listed = true;
  spellings.names = SpellingsIn(window->names, upper);
  return spellings;
}

std::optional<std::vector<std::string>> DirectoryCache::LastSpellingsOf(
    const std::string& host_dir, std::string_view upper) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  auto found = windows_.find(OwnKey(host_dir));
  if (found == windows_.end() || !found->second.Covers(upper)) return std::nullopt;
  return SpellingsIn(found->second.names, upper);
}

std::optional<DirectoryCache::NameChunk> DirectoryCache::MatchingFrom(
    const std::string& host_dir, std::string_view pattern, const std::string& from) {
  std::unique_lock<std::mutex> lock(mutex_);
  NameChunk chunk;
  if (!HasWildcard(pattern)) {
    const std::string upper = UpperAscii(pattern);
    if (upper < from) return chunk;
    const Window* window = WindowAround(lock, host_dir, upper);
    if (window == nullptr) return std::nullopt;
    chunk.names = SpellingsIn(window->names, upper);
    return chunk;
  }
  const Window* window = WindowAround(lock, host_dir, from);
  if (window == nullptr) return std::nullopt;
  std::string last_upper;
  for (auto it = window->names.lower_bound(UpperName{from}); it != window->names.end(); ++it) {
    if (chunk.names.size() >= kChunkNames) {
      std::string upper = UpperAscii(*it);
      if (upper != last_upper) {
        chunk.next = std::move(upper);
        return chunk;
      }
    }
    if (!MatchesWildcard(*it, pattern)) continue;
    chunk.names.push_back(*it);
    if (chunk.names.size() >= kChunkNames) last_upper = UpperAscii(*it);
  }
  chunk.next = window->hi;
  return chunk;
}

bool DirectoryCache::Lstat(const std::string& host_path, struct stat& info) {
  SeenNow();
  if (this_thread.seen_in != 0) {
    auto known = this_thread.seen.find(host_path);
    if (known != this_thread.seen.end()) {
      info = known->second;
      return true;
    }
  }
  if (Host().stat_at(AT_FDCWD, host_path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (this_thread.seen_in != 0) {
    if (this_thread.seen.size() >= kMostEntriesSeen) this_thread.seen.clear();
    this_thread.seen.emplace(host_path, info);
  }
  return true;
}

std::optional<std::string> DirectoryCache::RememberedWalk(std::string_view key) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  auto known = walks_.find(key);
  if (known == walks_.end()) return std::nullopt;
  return known->second;
}

void DirectoryCache::RememberWalk(std::string key, const std::string& host_dir) {
  const std::lock_guard<std::mutex> lock(mutex_);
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
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    auto known = attribs_.find(key);
    if (known != attribs_.end()) {
      KnownAttrib& attrib = known->second;
      if (operation != 0 && attrib.renamed_in == operation) {
        // The layer's own rename set the change time; the value is the one it had.
        attrib = KnownAttrib{info.st_ctim, attrib.dos, false, operation, 0};
      }
      if (Holds(attrib, info.st_ctim)) return attrib.dos;
    }
  }
  // Taken before the read: a change after it cannot carry the change time seen.
  struct timespec now = {};
  const bool have_now = ::clock_gettime(CLOCK_REALTIME, &now) == 0;
  KnownAttrib attrib;
  attrib.changed = info.st_ctim;
  attrib.dos = read();
  attrib.settled = have_now && info.st_ctim.tv_sec + kSettledAfterSeconds < now.tv_sec;
  attrib.operation = operation;
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!attrib.settled && operation == 0) {
    attribs_.erase(key);
    return attrib.dos;
  }
  if (attribs_.size() >= kMostKnownAttribs) attribs_.clear();
  attribs_.insert_or_assign(key, attrib);
  return attrib.dos;
}

// After the layer's own change the directory's new time belongs to the window again.
void DirectoryCache::Restamp(const std::string& host_dir, Window& window) {
  struct stat info;
  if (Host().stat_at(AT_FDCWD, host_dir.c_str(), &info, 0) == 0) {
    window.modified = info.st_mtim;
    window.checked_in = Operation();
  } else {
    EraseWindowsOf(host_dir);
  }
}

void DirectoryCache::EraseWindowsOf(const std::string& host_dir) {
  windows_.erase(WindowKey(kAheadSlot, host_dir));
  windows_.erase(WindowKey(kReportSlot, host_dir));
}

// With mutex_ held: host_name is in host_dir now, is no longer there, or has another name.
void DirectoryCache::ChangeWindowsOf(const std::string& host_dir,
                                     const std::function<void(Window&)>& change) {
  for (const char slot : {kAheadSlot, kReportSlot}) {
    auto found = windows_.find(WindowKey(slot, host_dir));
    if (found == windows_.end()) continue;
    change(found->second);
    Restamp(host_dir, found->second);
  }
}

void DirectoryCache::AddName(const std::string& host_dir, const std::string& host_name) {
  ChangeWindowsOf(host_dir, [&](Window& window) {
    if (window.Covers(UpperAscii(host_name))) window.names.insert(host_name);
  });
}

void DirectoryCache::RemoveName(const std::string& host_dir, const std::string& host_name) {
  ChangeWindowsOf(host_dir, [&](Window& window) { window.names.erase(host_name); });
}

void DirectoryCache::MoveName(const std::string& host_dir, const std::string& from_name,
                              const std::string& to_name) {
  ChangeWindowsOf(host_dir, [&](Window& window) {
    window.names.erase(from_name);
    if (window.Covers(UpperAscii(to_name))) window.names.insert(to_name);
  });
}

void DirectoryCache::BeginChange(const std::string& host_dir) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::thread::id self = std::this_thread::get_id();
  settled_.wait(lock, [&] {
    auto found = changing_.find(host_dir);
    return found == changing_.end() || found->second.first == self;
  });
  auto& [owner, depth] = changing_[host_dir];
  owner = self;
  ++depth;
}

void DirectoryCache::EndChange(const std::string& host_dir) {
  const std::lock_guard<std::mutex> lock(mutex_);
  auto found = changing_.find(host_dir);
  if (found != changing_.end() && --found->second.second == 0) changing_.erase(found);
  settled_.notify_all();
}

// Two directories are taken in one order, whichever thread takes them.
DirectoryCache::ChangeHold::ChangeHold(DirectoryCache& cache, std::string host_dir,
                                       std::string to_dir)
    : cache_(cache), first_(std::move(host_dir)), second_(std::move(to_dir)) {
  if (second_ == first_) second_.clear();
  if (!second_.empty() && second_ < first_) std::swap(first_, second_);
  cache_.BeginChange(first_);
  if (!second_.empty()) cache_.BeginChange(second_);
}

DirectoryCache::ChangeHold::~ChangeHold() {
  if (!second_.empty()) cache_.EndChange(second_);
  cache_.EndChange(first_);
}

void DirectoryCache::EntryAdded(const std::string& host_dir, const std::string& host_name) {
  this_thread.seen.erase(JoinHost(host_dir, host_name));
  const std::lock_guard<std::mutex> lock(mutex_);
  AddName(host_dir, host_name);
}

void DirectoryCache::EntryRemoved(const std::string& host_dir, const std::string& host_name) {
  this_thread.seen.erase(JoinHost(host_dir, host_name));
  const std::lock_guard<std::mutex> lock(mutex_);
  RemoveName(host_dir, host_name);
}

void DirectoryCache::DirectoryRemoved(const std::string& host_dir,
                                      const std::string& host_name) {
  this_thread.seen.erase(JoinHost(host_dir, host_name));
  const std::lock_guard<std::mutex> lock(mutex_);
  ForgetAtOrBelow(JoinHost(host_dir, host_name));
  RemoveName(host_dir, host_name);
}

void DirectoryCache::EntryRenamed(const std::string& from_dir, const std::string& from_name,
                                  const std::string& to_dir, const std::string& to_name,
                                  const struct stat& before) {
  const std::lock_guard<std::mutex> lock(mutex_);
  MarkRenamed(before);
  if (S_ISDIR(before.st_mode)) ForgetAtOrBelow(JoinHost(from_dir, from_name));
  this_thread.seen.erase(JoinHost(from_dir, from_name));
  if (from_dir != to_dir) {
    this_thread.seen.erase(JoinHost(to_dir, to_name));
    RemoveName(from_dir, from_name);
    AddName(to_dir, to_name);
    return;
  }
  // One read of the directory when both names are in the same one.
  SeenUnder(JoinHost(to_dir, to_name), before);
  MoveName(from_dir, from_name, to_name);
}

void DirectoryCache::EntryReplaced(const std::string& host_dir, const std::string& from_name,
                                   const std::string& to_name, const struct stat& before) {
  const std::lock_guard<std::mutex> lock(mutex_);
  MarkRenamed(before);
  this_thread.seen.erase(JoinHost(host_dir, from_name));
  SeenUnder(JoinHost(host_dir, to_name), before);
  // The original's spelling stays where it was: the copy took that very name.
  MoveName(host_dir, from_name, to_name);
}

void DirectoryCache::DirectoryStale(const std::string& host_dir) {
  const std::lock_guard<std::mutex> lock(mutex_);
  EraseWindowsOf(host_dir);
}

// A rename keeps user.DOSATTRIB, so a value known for the file before it is still its value
// for the rest of the operation under way, although the rename moved its change time on.
void DirectoryCache::MarkRenamed(const struct stat& before) {
  auto known = attribs_.find(std::make_pair(before.st_dev, before.st_ino));
  if (known != attribs_.end() && Holds(known->second, before.st_ctim)) {
    known->second.renamed_in = Operation();
  }
}

void DirectoryCache::AttributesChanged(const std::string& host_path, const struct stat& info) {
  this_thread.seen.erase(host_path);
  const std::lock_guard<std::mutex> lock(mutex_);
  attribs_.erase(std::make_pair(info.st_dev, info.st_ino));
}

// With mutex_ held: a directory that the layer renamed or removed: what is known of it and
// below it goes.
void DirectoryCache::ForgetAtOrBelow(const std::string& host_path) {
  this_thread.seen.clear();
  // Only what lies at or below the directory goes: a tree move renames one directory after
  // the other, and the paths resolved elsewhere stay good.
  const std::string below = JoinHost(host_path, "");
  auto at_or_below = [&](const std::string& path) {
    return path == host_path || path.compare(0, below.size(), below) == 0;
  };
  std::erase_if(windows_, [&](const auto& item) { return at_or_below(item.first.substr(1)); });
  // A remembered walk went through nothing but the ancestors of where it led (walks with
  // ".." are not remembered), so the walks that led elsewhere stay good.
  std::erase_if(walks_, [&](const auto& item) { return at_or_below(item.second); });
}

void DirectoryCache::ForgetEverything() {
  this_thread.seen.clear();
  const std::lock_guard<std::mutex> lock(mutex_);
  attribs_.clear();
  windows_.clear();
  walks_.clear();
}

DirectoryCache& LayerCache() {
  static DirectoryCache cache;
  return cache;
}

}  // namespace boxmend::filesys
