// One operation of the DOS layer: a state change, an erase, a rename. What the operation
// has already looked at (a directory's index, an entry's lstat, its user.DOSATTRIB) is not
// looked at again before it ends, apart from what the layer changes itself; a change made
// from outside meanwhile is seen by the next operation, and the host calls that change
// entries refuse it cleanly (a rename never replaces, a delete of a vanished name fails).
// Operations nest; what was looked at is forgotten when the outermost one ends (the layer's
// cache, directory_cache.h, numbers them). An operation must not write to files: the sizes
// and dates it has seen would be out of date.
#pragma once

namespace boxmend::filesys {

class LayerOperation {
 public:
  LayerOperation();
  ~LayerOperation();
  LayerOperation(const LayerOperation&) = delete;
  LayerOperation& operator=(const LayerOperation&) = delete;
};

}  // namespace boxmend::filesys
