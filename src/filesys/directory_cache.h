// What the DOS layer remembers of the host tree between its calls, in one object.
//
// It holds four things:
//   - the name index of a directory: every DOS-able name one readdir found, by upper-cased
//     name, with the directory's identity and modification time when it was read;
//   - remembered walks: which host directory a DOS directory path led to from a start;
//   - seen entries: the lstat of each entry read during the layer operation under way;
//   - known attributes: what user.DOSATTRIB of a file said, by its identity and change time.
//
// The mail server changes the store behind our back, so nothing here is trusted blindly:
//   - an index is good while the directory has the same identity and modification time
//     (asked once per layer operation); a directory that is gone takes its index and every
//     remembered walk with it;
//   - a remembered walk is good until a directory at or above where it led is renamed or
//     removed by the layer, or a directory turns out to be gone;
//   - a seen entry is good until the layer operation under way ends; a file the layer
//     renamed is seen under its new name as it was seen before the rename;
//   - a known attribute is good while the file's change time stays what it was; read while
//     that time was recent, only for the layer operation that read it.
//
// The layer's own changes tell it through one method each, right after the host call:
//   EntryAdded        (a file created, a directory made)      the entry goes into the index of
//                                                              its directory, whose new time
//                                                              the index takes;
//   EntryRemoved      (a file erased)                          it leaves that index, likewise;
//   DirectoryRemoved  (a directory removed)                    as EntryRemoved, and what is
//                                                              known at or below it goes;
//   EntryRenamed      (a file or a directory renamed)          removed from one index, added to
//                                                              the other; a directory takes
//                                                              what is known below it along;
//                                                              the attribute value known for
//                                                              it holds for the rest of the
//                                                              operation, as a rename keeps
//                                                              user.DOSATTRIB;
//   EntryReplaced     (a copy renamed over its original)       the original's name leaves
//                                                              the index, the copy's takes
//                                                              it, as for a rename;
//   AttributesChanged (user.DOSATTRIB, owner or mode set)      the value known for that file
//                                                              and what was seen of it go;
//   DirectoryStale    (the host refused a change the index     its index goes: something
//                     said would do, such as a rename onto a   changed there behind the
//                     name the index did not hold)             layer's back, within the time
//                                                              stamp's granularity of the
//                                                              layer's own last change.
// Writes to a file's bytes change nothing held here: its name stays, its change time moves on
// (so its attribute value is read again), and a layer operation never writes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace boxmend::filesys {

// Upper-cased name -> the host spellings of it, in byte order.
using NameIndex = std::map<std::string, std::vector<std::string>>;

class DirectoryCache {
 public:
  // Layer operations (see layer_operation.h): they nest; the outermost one numbers them.
  // With resumed, an outermost operation goes on with that number when it is the last one
  // begun: what it saw holds on.
  void BeginOperation(std::uint64_t resumed = 0);
  void EndOperation();
  // The number of the outermost operation under way, different for every operation of the
  // run; 0 outside all operations.
  std::uint64_t Operation() const;
  // The number of the last outermost operation begun; 0 before the first.
  std::uint64_t LastOperation() const { return last_operation_; }

  // The up-to-date index of host_dir, read afresh when the directory changed; nullptr when it
  // cannot be read to its end (or is no directory). Good until the next call that changes
  // the cache.
  const NameIndex* IndexOf(const std::string& host_dir);
  // The index last read of host_dir, without checking whether it is still right; nullptr when
  // there is none.
  const NameIndex* LastIndexOf(const std::string& host_dir) const;
  // A count that moves on each time IndexOf asks the host about a directory (whatever it then
  // finds): while it stays the same and nothing else changes the cache, an index IndexOf
  // answers is the one answered before, as it was.
  std::uint64_t IndexReads() const { return index_reads_; }

  // lstat of host_path into info, answered from what the operation under way has seen of it.
  // False when the entry does not exist.
  bool Lstat(const std::string& host_path, struct stat& info);

  // The host directory a walk remembered under key led to; nullptr when none is. Good until
  // the next call that changes the cache.
  const std::string* RememberedWalk(std::string_view key) const;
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

  // Forgets everything. An outside change made within the file system's timestamp
  // granularity of the layer's last read of a directory can go unseen; tests that change a
  // tree behind the layer's back between two calls use this.
  void ForgetEverything();

 private:
  struct Index {
    dev_t device = 0;
    ino_t inode = 0;
    struct timespec modified = {};
    NameIndex names;
    std::uint64_t checked_in = 0;  // the operation that last saw it up to date
  };
  struct KnownAttrib {
    struct timespec changed = {};
    std::optional<std::uint8_t> dos;
    bool settled = false;
    std::uint64_t operation = 0;
    std::uint64_t renamed_in = 0;  // the operation that renamed the file since (0: none)
  };

  void SeenNow();
  void SeenUnder(const std::string& host_path, const struct stat& before);
  void MarkRenamed(const struct stat& before);
  void Restamp(const std::string& host_dir, Index& index);
  void ForgetAtOrBelow(const std::string& host_path);
  bool Holds(const KnownAttrib& known, const struct timespec& changed) const;

  int depth_ = 0;                    // how deep the operations under way are nested
  std::uint64_t last_operation_ = 0;  // the number of the outermost one
  std::uint64_t index_reads_ = 0;
  std::unordered_map<std::string, Index> indexes_;
  // Keys are looked up as views: a walk is asked for far more often than remembered.
  struct ViewHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };
  std::unordered_map<std::string, std::string, ViewHash, std::equal_to<>> walks_;
  std::uint64_t seen_in_ = 0;  // the operation whose entries seen_ holds
  std::unordered_map<std::string, struct stat> seen_;
  std::map<std::pair<dev_t, ino_t>, KnownAttrib> attribs_;
};

// The layer's one cache: every unit of the layer asks and tells this one.
DirectoryCache& LayerCache();

}  // namespace boxmend::filesys
