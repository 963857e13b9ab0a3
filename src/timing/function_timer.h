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

  // Turns one raw counter value into the clock's value in seconds. Inline,
  // with the rare cases out of line, so that a clock read adds only its
  // arithmetic to the counter query.
  double Advance(std::uint64_t raw) noexcept;

  std::int32_t shift = 0;
  double secondsPerTick = 0.0;
  double seconds = 0.0;
  double lastSeconds = 0.0;

 private:
  double Start(std::uint64_t sample) noexcept;
  double Unchanged() noexcept;
};

// Module state beside the one instance.
extern int firstRead;
extern std::uint64_t lastSample;
extern int unchangedReads;

// Samples keep all 64 bits of the reduced counter, so any gap between two
// reads is counted in full; a sample at or below the previous one only moves
// the baseline.
inline double FunctionTimer::Advance(std::uint64_t raw) noexcept {
  const std::uint64_t sample = raw >> shift;
  if (firstRead != 0) return Start(sample);
  const std::uint64_t previous = lastSample;
  lastSample = sample;
  if (sample <= previous) return seconds;

  seconds = static_cast<double>(sample - previous) * secondsPerTick + seconds;
  if (seconds == lastSeconds) return Unchanged();
  unchangedReads = 0;
  lastSeconds = seconds;
  return seconds;
}

// The one instance, built at load.
extern FunctionTimer functionTimer;

// Ends a timed function: records name when it kept to max, else writes a
// "took too long" error log.
void CheckTimeLimit(const char* name, double start, double max) noexcept;

}  // namespace otrace::timing

#endif  // OTRACE_FUNCTION_TIMER_H
