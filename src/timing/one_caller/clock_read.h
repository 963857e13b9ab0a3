// A clock read with one caller at a time: the instance's own.
#ifndef OTRACE_CLOCK_READ_H
#define OTRACE_CLOCK_READ_H

#include "function_timer.h"

namespace otrace::timing {

inline double ReadClock() noexcept { return functionTimer.Now(); }

}  // namespace otrace::timing

#endif  // OTRACE_CLOCK_READ_H
