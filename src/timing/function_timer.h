// The process-wide seconds clock over the platform's performance counter.
#ifndef OTRACE_FUNCTION_TIMER_H
#define OTRACE_FUNCTION_TIMER_H

#include <cstdint>

#include "platform.h"

namespace otrace::timing {

class FunctionTimer {
 public:
  FunctionTimer() noexcept;

  // Sets shift and secondsPerTick so that the reduced frequency is at most
  // 2,000,000 ticks per second. A frequency of 0 leaves the clock at 0.0.
  void Calibrate(std::uint64_t frequency) noexcept;

  double Now() noexcept { return Advance(platform::CounterNow()); }

  // Turns one raw counter value into the clock's value in seconds.
  double Advance(std::uint64_t raw) noexcept;

  std::int32_t shift = 0;
  double secondsPerTick = 0.0;
  double seconds = 0.0;
  double lastSeconds = 0.0;
};

// Module state beside the one instance.
extern int firstRead;
extern std::uint64_t lastSample;
extern int unchangedReads;

// The one instance, built at load.
extern FunctionTimer functionTimer;

// Ends a timed function: records name when it kept to max, else writes a
// "took too long" error log.
void CheckTimeLimit(const char* name, double start, double max) noexcept;

}  // namespace otrace::timing

#endif  // OTRACE_FUNCTION_TIMER_H
