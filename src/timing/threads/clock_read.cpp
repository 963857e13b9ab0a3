/*
 * Holds the flag and the last reading that ReadClock's callers share.
 */
#include "clock_read.h"

namespace otrace::timing {

std::atomic_flag clockInUse = ATOMIC_FLAG_INIT;
std::atomic<double> lastReading{0.0};

}  // namespace otrace::timing
