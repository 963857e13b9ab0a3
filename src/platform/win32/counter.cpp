/*
 * Asks Windows for the tick rate; failure or a non-positive answer becomes 0 before the unsigned
 * cast.
 */
#include "platform.h"

namespace otrace::platform {

std::uint64_t CounterFrequency() noexcept {
  LARGE_INTEGER frequency;
  if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0) return 0;
  return static_cast<std::uint64_t>(frequency.QuadPart);
}

}  // namespace otrace::platform
