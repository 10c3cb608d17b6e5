// One operation of the DOS layer: a state change, an erase, a rename. What the operation
// has already looked at (a directory's index, an entry's lstat, its user.DOSATTRIB) is not
// looked at again before it ends, apart from what the layer changes itself; a change made
// from outside meanwhile is seen by the next operation, and the host calls that change
// entries refuse it cleanly (a rename never replaces, a delete of a vanished name fails).
// Operations nest; what was looked at is forgotten when the outermost one ends (the layer's
// cache, directory_cache.h, numbers them). An operation must not write to files: the sizes
// and dates it has seen would be out of date.
//
// A step that ends with a look at a mailbox may hand that look on to the step that comes
// right after it (LastLayerOperation): the later step's operation goes on with it when no
// other operation began in between, and is a new one otherwise.
#pragma once

#include <cstdint>

namespace boxmend::filesys {

// The number of the last operation begun (0 before the first).
std::uint64_t LastLayerOperation();

class LayerOperation {
 public:
  LayerOperation();
  // Goes on with the operation numbered look when it is the last one begun and none is
  // under way; begins a new one otherwise (or joins the one under way, as operations nest).
  explicit LayerOperation(std::uint64_t look);
  ~LayerOperation();
  LayerOperation(const LayerOperation&) = delete;
  LayerOperation& operator=(const LayerOperation&) = delete;
};

}  // namespace boxmend::filesys
