// A clock read that any number of threads may make at once, without a
// lock. The one clock advances as it does for a single caller, but only one
// reader at a time moves it; a reader that finds it being moved (another
// thread, or a signal handler that interrupted a read) does not wait and
// takes the value the clock last gave out instead. The counter is read once
// the clock is held, so that it moves with readings in their true order.
#ifndef OTRACE_CLOCK_READ_H
#define OTRACE_CLOCK_READ_H

#include <atomic>

#include "function_timer.h"

namespace otrace::timing {

extern std::atomic_flag clockInUse;
extern std::atomic<double> lastReading;
static_assert(std::atomic<double>::is_always_lock_free, "the clock is read from signal handlers");

inline double ReadClock() noexcept {
  if (clockInUse.test_and_set(std::memory_order_acquire)) return lastReading.load(std::memory_order_relaxed);
  const double now = functionTimer.Now();
  lastReading.store(now, std::memory_order_relaxed);
  clockInUse.clear(std::memory_order_release);
  return now;
}

}  // namespace otrace::timing

#endif  // OTRACE_CLOCK_READ_H
