#include "function_timer.h"

namespace otrace::timing {

int firstRead = 1;
std::uint64_t lastSample;
int unchangedReads;

namespace {

constexpr std::uint64_t kMaxReducedFrequency = 2000000;
constexpr int kMaxUnchangedReads = 100000;

}  // namespace

FunctionTimer::FunctionTimer() noexcept { Calibrate(platform::CounterFrequency()); }

void FunctionTimer::Calibrate(std::uint64_t frequency) noexcept {
  shift = 0;
  while ((frequency >> 32) != 0 || frequency > kMaxReducedFrequency) {
    frequency >>= 1;
    ++shift;
  }
  secondsPerTick = frequency != 0 ? 1.0 / static_cast<double>(frequency) : 0.0;
}

// Samples keep all 64 bits of the reduced counter, so any gap between two
// reads is counted in full; a sample at or below the previous one only moves
// the baseline.
double FunctionTimer::Advance(std::uint64_t raw) noexcept {
  const std::uint64_t sample = raw >> shift;
  if (firstRead != 0) {
    lastSample = sample;
    firstRead = 0;
    return seconds;
  }
  const std::uint64_t previous = lastSample;
  lastSample = sample;
  if (sample <= previous) return seconds;

  seconds = static_cast<double>(sample - previous) * secondsPerTick + seconds;
  if (seconds != lastSeconds) {
    unchangedReads = 0;
  } else if (++unchangedReads > kMaxUnchangedReads) {
    // Past 2^33 seconds a tick is lost in rounding; push the clock on so it
    // does not stand still. A clock without a counter stays at 0.0.
    if (secondsPerTick > 0.0) seconds += 1.0;
    unchangedReads = 0;
  }
  lastSeconds = seconds;
  return seconds;
}

}  // namespace otrace::timing
