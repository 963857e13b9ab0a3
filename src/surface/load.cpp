// The library's only work at load: building and calibrating the clock.
// Everything else starts as zero (or, for firstRead, 1) without running code.
#include "function_timer.h"

namespace otrace::timing {

FunctionTimer functionTimer;

}  // namespace otrace::timing
