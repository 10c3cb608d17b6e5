#include "filesys/layer_operation.h"

namespace boxmend::filesys {
namespace {

// How deep the operations under way are nested, and the number of the outermost one.
struct Operations {
  int depth = 0;
  std::uint64_t last = 0;
};

Operations operations;

}  // namespace

LayerOperation::LayerOperation() {
  if (operations.depth++ == 0) ++operations.last;
}

LayerOperation::~LayerOperation() { --operations.depth; }

std::uint64_t CurrentLayerOperation() {
  return operations.depth > 0 ? operations.last : 0;
}

}  // namespace boxmend::filesys
