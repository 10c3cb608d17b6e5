// What the DOS layer remembers of the host tree between its calls, in one object that every
// thread of the run shares.
//
// It holds four things:
//   - name windows: for a directory, the DOS-able names that one readdir found in a range of
//     the listing order (all of them when the directory holds at most kWindowNames), with
//     the directory's identity and modification time when it was read. A directory of any
//     size is held one window at a time (one for the threads that work ahead of the
//     report, each in a directory of its own, and one for the thread that prints it), so
//     memory does not grow with what it holds;
//   - remembered walks: which host directory a DOS directory path led to from a start;
//   - seen entries: the lstat of each entry read during the layer operation under way
//     (the calling thread's own: each thread has its operations);
//   - known attributes: what user.DOSATTRIB of a file said, by its identity and change time.
//
// The mail server changes the store behind our back, so nothing here is trusted blindly:
//   - a window is good while the directory has the same identity and modification time
//     (asked once per layer operation); a directory that is gone takes its window and every
//     remembered walk with it;
//   - a remembered walk is good until a directory at or above where it led is renamed or
//     removed by the layer, or a directory turns out to be gone;
//   - a seen entry is good until the layer operation under way ends; a file the layer
//     renamed is seen under its new name as it was seen before the rename;
//   - a known attribute is good while the file's change time stays what it was; read while
//     that time was recent, only for the layer operation that read it.
//
// The layer's own changes tell it through one method each, right after the host call, from
// whichever thread made them (the windows are shared, so a change one thread makes is in
// what every thread is answered; a ChangeHold keeps other threads' look-ups in the
// directory waiting from before the host call to after the method):
//   EntryAdded        (a file created, a directory made)      the entry goes into the window
//                                                              of its directory when that
//                                                              covers it; the window takes the
//                                                              directory's new time;
//   EntryRemoved      (a file erased)                          it leaves that window, likewise;
//   DirectoryRemoved  (a directory removed)                    as EntryRemoved, and what is
//                                                              known at or below it goes;
//   EntryRenamed      (a file or a directory renamed)          removed from one window, added
//                                                              to the other; a directory takes
//                                                              what is known below it along;
//                                                              the attribute value known for
//                                                              it holds for the rest of the
//                                                              operation, as a rename keeps
//                                                              user.DOSATTRIB;
//   EntryReplaced     (a copy renamed over its original)       the original's name leaves
//                                                              the window, the copy's takes
//                                                              it, as for a rename;
//   AttributesChanged (user.DOSATTRIB, owner or mode set)      the value known for that file
//                                                              and what was seen of it go;
//   DirectoryStale    (the host refused a change the window    its window goes: something
//                     said would do, such as a rename onto a   changed there behind the
//                     name the window did not hold)            layer's back, within the time
//                                                              stamp's granularity of the
//                                                              layer's own last change.
// Writes to a file's bytes change nothing held here: its name stays, its change time moves on
// (so its attribute value is read again), and a layer operation never writes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace boxmend::filesys {

// A directory holding at most this many DOS-able names is held whole, in one window (a name
// costs about 80 bytes held); a larger one a window of as many at a time.
inline constexpr std::size_t kWindowNames = 16384;
// A walk copies at most this many names of a window at a time.
inline constexpr std::size_t kChunkNames = 1024;

// The listing order: ascending upper-cased names (byte order), equal ones by host spelling.
// Names compare with names, and with an upper-cased name (UpperName) by their upper-cased
// form alone, so that all the spellings of one name are found together.
struct UpperName {
  std::string_view upper;
};
struct ListingOrder {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
  bool operator()(std::string_view name, UpperName key) const;
  bool operator()(UpperName key, std::string_view name) const;
};

// Host names of one directory in the listing order.
using NameSet = std::set<std::string, ListingOrder>;

class DirectoryCache {
 public:
  // Layer operations (see layer_operation.h), the calling thread's: they nest; the outermost
  // one is numbered, differently from every other operation of the run, in any thread. With
  // resumed, an outermost operation goes on with that number when it is the thread's last
  // one begun: what it saw holds on.
  void BeginOperation(std::uint64_t resumed = 0);
  void EndOperation();
  // The number of the thread's outermost operation under way; 0 outside all operations.
  std::uint64_t Operation() const;
  // The number of the thread's last outermost operation begun; 0 before the first.
  std::uint64_t LastOperation() const;

  // The host spellings of the name whose upper-cased form is upper in host_dir, in byte
  // order, from an up-to-date window that covers it (read afresh when the directory changed
  // or the window held covers other names). listed is false when the directory cannot be
  // read to its end (or is no directory).
  struct Spellings {
    bool listed = false;
    std::vector<std::string> names;
  };
  Spellings SpellingsOf(const std::string& host_dir, std::string_view upper);
  // The same from the window last read, without checking whether it is still right; nullopt
  // when no window of host_dir covers upper.
  std::optional<std::vector<std::string>> LastSpellingsOf(const std::string& host_dir,
                                                          std::string_view upper) const;

  // A part of a walk over the names of host_dir that match a DOS pattern: names, in the
  // listing order, copied from one up-to-date window; next is the upper-cased name from
  // which the walk goes on, nullopt when this part reaches the last name.
  struct NameChunk {
    std::vector<std::string> names;
    std::optional<std::string> next;
  };
  // The names matching pattern whose upper-cased forms are from or after it, at most about
  // kChunkNames (all the spellings of a name come together); nullopt when the directory
  // cannot be read to its end (or is no directory).
  std::optional<NameChunk> MatchingFrom(const std::string& host_dir, std::string_view pattern,
                                        const std::string& from);

  // lstat of host_path into info, answered from what the calling thread's operation under
  // way has seen of it. False when the entry does not exist.
  bool Lstat(const std::string& host_path, struct stat& info);

  // The host directory a walk remembered under key led to; nullopt when none is.
  std::optional<std::string> RememberedWalk(std::string_view key) const;
  void RememberWalk(std::string key, const std::string& host_dir);

  // The DOS attribute bits of the file whose lstat or fstat (just taken) is info: the value
  // known when it still holds, else what read answers, remembered as the rules above allow.
  std::optional<std::uint8_t> DosAttribOf(
      const struct stat& info, const std::function<std::optional<std::uint8_t>()>& read);

  // The layer's own changes; see the top of this header.
  void EntryAdded(const std::string& host_dir, const std::string& host_name);
  void EntryRemoved(const std::string& host_dir, const std::string& host_name);
  void DirectoryRemoved(const std::string& host_dir, const std::string& host_name);
  // before is the entry's lstat taken before the rename.
  void EntryRenamed(const std::string& from_dir, const std::string& from_name,
                    const std::string& to_dir, const std::string& to_name,
                    const struct stat& before);
  // from_name took the name to_name in host_dir, and the entry that had it is gone; before is
  // from_name's lstat taken before the rename.
  void EntryReplaced(const std::string& host_dir, const std::string& from_name,
                     const std::string& to_name, const struct stat& before);
  // info is the file's stat (its identity is what counts); host_path its host path.
  void AttributesChanged(const std::string& host_path, const struct stat& info);
  void DirectoryStale(const std::string& host_dir);

  // How many names a window holds at most (kWindowNames unless set): a run whose threads
  // each work in a directory of their own gives each a smaller one, so that all their
  // windows are held at once within the same memory.
  void SetWindowNames(std::size_t names);

  // Forgets everything (what the calling thread has seen too). An outside change made within
  // the file system's timestamp granularity of the layer's last read of a directory can go
  // unseen; tests that change a tree behind the layer's back between two calls use this.
  void ForgetEverything();

  // Held by a thread from before a host call that changes host_dir (and to_dir, when it is
  // another) to after the cache was told of it (EntryAdded, EntryRenamed, ...): another
  // thread's look-up in the directory meanwhile waits, so that it never finds the directory
  // changed and its window not, and reads the whole directory again for it. A thread that
  // changes another directory does not wait.
  class ChangeHold {
   public:
    ChangeHold(DirectoryCache& cache, std::string host_dir, std::string to_dir = {});
    ~ChangeHold();
    ChangeHold(const ChangeHold&) = delete;
    ChangeHold& operator=(const ChangeHold&) = delete;

   private:
    DirectoryCache& cache_;
    std::string first_;
    std::string second_;
  };

 private:
  // A window: the names of a directory whose upper-cased forms lie from lo up to hi (hi
  // excluded; nullopt: to the last name).
  struct Window {
    dev_t device = 0;
    ino_t inode = 0;
    struct timespec modified = {};
    std::string lo;
    std::optional<std::string> hi;
    NameSet names;
    std::uint64_t checked_in = 0;  // the operation that last saw it up to date
    std::uint64_t used = 0;        // when it was last asked for (to let the oldest go)
    bool Covers(std::string_view upper) const;
  };
  struct KnownAttrib {
    struct timespec changed = {};
    std::optional<std::uint8_t> dos;
    bool settled = false;
    std::uint64_t operation = 0;
    std::uint64_t renamed_in = 0;  // the operation that renamed the file since (0: none)
  };

  // With mutex_ held: the up-to-date window of host_dir that covers upper; nullptr when the
  // directory cannot be read.
  // With lock (of mutex_) held; waits while another thread changes host_dir.
  const Window* WindowAround(std::unique_lock<std::mutex>& lock, const std::string& host_dir,
                             std::string_view upper);
  void BeginChange(const std::string& host_dir);
  void EndChange(const std::string& host_dir);
  // With mutex_ held: host_dir's window read afresh from lo on; nullptr when it cannot be.
  Window* ReadWindow(const std::string& host_dir, const struct stat& info,
                     const std::string& lo);
  void MakeRoomFor(std::size_t names);
  void Restamp(const std::string& host_dir, Window& window);
  void AddName(const std::string& host_dir, const std::string& host_name);
  void RemoveName(const std::string& host_dir, const std::string& host_name);
  void MoveName(const std::string& host_dir, const std::string& from_name,
                const std::string& to_name);
  void MarkRenamed(const struct stat& before);
  void ForgetAtOrBelow(const std::string& host_path);
  // With mutex_ held: every window of host_dir (one for each kind of thread) goes; change
  // is made to each, which is then restamped.
  void EraseWindowsOf(const std::string& host_dir);
  void ChangeWindowsOf(const std::string& host_dir, const std::function<void(Window&)>& change);
  bool Holds(const KnownAttrib& known, const struct timespec& changed) const;

  mutable std::mutex mutex_;
  // Host directories that a thread is changing (ChangeHold), with that thread and how deep.
  std::unordered_map<std::string, std::pair<std::thread::id, int>> changing_;
  std::condition_variable settled_;
  std::size_t window_names_ = kWindowNames;
  std::uint64_t uses_ = 0;
  std::unordered_map<std::string, Window> windows_;
  // Keys are looked up as views: a walk is asked for far more often than remembered.
  struct ViewHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };
  std::unordered_map<std::string, std::string, ViewHash, std::equal_to<>> walks_;
  std::map<std::pair<dev_t, ino_t>, KnownAttrib> attribs_;
};

// The layer's one cache: every unit of the layer, in every thread, asks and tells this one.
DirectoryCache& LayerCache();

}  // namespace boxmend::filesys
