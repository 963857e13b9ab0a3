/*
 * Gives the tick rate matching CounterNow, which counts in nanoseconds.
 */
#include "platform.h"

namespace otrace::platform {

std::uint64_t CounterFrequency() noexcept { return kNanosecondsPerSecond; }

}  // namespace otrace::platform
