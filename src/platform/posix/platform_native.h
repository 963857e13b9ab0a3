// POSIX side of the platform seam: handle types, path texts and the counter.
#ifndef OTRACE_PLATFORM_NATIVE_H
#define OTRACE_PLATFORM_NATIVE_H

#include <dirent.h>
#include <time.h>

#include <cstdint>

namespace otrace::platform {

struct NativeFile {
  int fd;
};

struct Listing {
  DIR* dir;
};

inline constexpr char kLogFolder[] = "errorlogs";
inline constexpr char kLogNameFormat[] = "errorlogs/errorlog%.5d.txt";

inline constexpr std::uint64_t kNanosecondsPerSecond = 1000000000u;

// Inline so that a clock read costs one clock_gettime and nothing more.
inline std::uint64_t CounterNow() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * kNanosecondsPerSecond +
         static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace otrace::platform

#endif  // OTRACE_PLATFORM_NATIVE_H
