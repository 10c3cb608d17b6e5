/*
 * Ties an operation's lifetime to a begin and end pair on the layer's shared cache; a snapshot
 * carries only the cache's operation number.
 */
#include "filesys/layer_operation.h"

#include "filesys/directory_cache.h"

namespace boxmend::filesys {

LayerSnapshot LayerSnapshot::Last() {
  return LayerSnapshot(LayerCache().LastOperation());
}

LayerOperation::LayerOperation() { LayerCache().BeginOperation(); }

LayerOperation::LayerOperation(const LayerSnapshot& snapshot) {
  LayerCache().BeginOperation(snapshot.operation_);
}

LayerOperation::~LayerOperation() { LayerCache().EndOperation(); }

}  // namespace boxmend::filesys
