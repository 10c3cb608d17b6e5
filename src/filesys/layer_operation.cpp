#include "filesys/layer_operation.h"

#include "filesys/directory_cache.h"

namespace boxmend::filesys {

LayerOperation::LayerOperation() { LayerCache().BeginOperation(); }

LayerOperation::~LayerOperation() { LayerCache().EndOperation(); }

}  // namespace boxmend::filesys
