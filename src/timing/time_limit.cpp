#include "clock_read.h"
#include "error_log.h"
#include "function_timer.h"
#include "trace_ring.h"

namespace otrace::timing {

// A comparison with NaN is false, so a NaN start or limit records a
// breadcrumb.
void CheckTimeLimit(const char* name, double start, double max) noexcept {
  const double elapsed = ReadClock() - start;
  if (elapsed > max) {
    errorlog::WriteErrorLog("Function (%s) took too long, %.3f (max %.3f)\n", name, elapsed, max);
    return;
  }
  trace::Record(name, nullptr);
}

}  // namespace otrace::timing
