#include "base/run_options.h"

namespace boxmend::base {

RunOptions Options;

}  // namespace boxmend::base
