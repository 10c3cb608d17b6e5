/*
 * Defines Options, a single mutable object that lives for the whole process.
 */
#include "driver/run_options.h"

namespace boxmend::driver {

RunOptions Options;

}  // namespace boxmend::driver
