// One operation of the DOS layer: a state change, an erase, a rename. What the operation
// has read of the store (a directory's index, an entry's lstat, its user.DOSATTRIB) is its
// snapshot, which it goes by until it ends rather than read the host again, apart from what
// the layer changes itself; a change made from outside meanwhile is seen by the next
// operation, and the host calls that change entries refuse it cleanly (a rename never
// replaces, a delete of a vanished name fails). Operations nest; the snapshot is let go when
// the outermost one ends (the layer's cache, directory_cache.h, numbers them). An operation
// must not write to files: the sizes and dates in its snapshot would be out of date.
//
// A step that ends with a snapshot of a mailbox may hand it on to the step that comes right
// after it (LayerSnapshot): the later step's operation goes on with that snapshot when no
// other operation began in between, and is a new one otherwise.
#pragma once

#include <cstdint>

namespace boxmend::filesys {

// A snapshot handed on from one operation to the operation of a later step. Nothing but
// LayerOperation reads it.
class LayerSnapshot {
 public:
  // No snapshot: an operation begun with it is a new one.
  LayerSnapshot() = default;
  // The snapshot of the last outermost operation begun (none before the first).
  static LayerSnapshot Last();

 private:
  friend class LayerOperation;
  explicit LayerSnapshot(std::uint64_t operation) : operation_(operation) {}
  std::uint64_t operation_ = 0;  // the operation's number in the layer's cache; 0: none
};

class LayerOperation {
 public:
  LayerOperation();
  // Goes on with snapshot when its operation is the last one begun and none is under way;
  // begins a new one otherwise (or joins the one under way, as operations nest).
  explicit LayerOperation(const LayerSnapshot& snapshot);
  ~LayerOperation();
  LayerOperation(const LayerOperation&) = delete;
  LayerOperation& operator=(const LayerOperation&) = delete;
};

}  // namespace boxmend::filesys
