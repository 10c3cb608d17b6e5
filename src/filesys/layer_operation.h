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
#include <optional>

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

// Ends an operation held open across a step (the lock's look, carried into the open that
// follows it) when that step returns or throws: what comes after looks again.
class OperationEnd {
 public:
  explicit OperationEnd(std::optional<LayerOperation>& operation) : operation_(operation) {}
  ~OperationEnd() { operation_.reset(); }
  OperationEnd(const OperationEnd&) = delete;
  OperationEnd& operator=(const OperationEnd&) = delete;

 private:
  std::optional<LayerOperation>& operation_;
};

}  // namespace boxmend::filesys
