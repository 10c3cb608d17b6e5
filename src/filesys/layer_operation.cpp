/*
 * Operations are begun, ended and numbered through LayerCache(); the LayerOperation objects hold
 * no state themselves.
 */
#include "filesys/layer_operation.h"

#include "filesys/directory_cache.h"

namespace boxmend::filesys {

std::uint64_t LastLayerOperation() { return LayerCache().LastOperation(); }

LayerOperation::LayerOperation() { LayerCache().BeginOperation(); }

LayerOperation::LayerOperation(std::uint64_t look) { LayerCache().BeginOperation(look); }

// Balances the one begin made by either constructor; deleted copying keeps the pairs even.
LayerOperation::~LayerOperation() { LayerCache().EndOperation(); }

}  // namespace boxmend::filesys
