// POSIX side of the platform seam: handle types, texts, the saved error state
// and the counter.
#ifndef OTRACE_PLATFORM_NATIVE_H
#define OTRACE_PLATFORM_NATIVE_H

#include <errno.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

namespace otrace::platform {

struct NativeFile {
  int fd;
};

// -1 while closed.
struct LogFolder {
  int fd = -1;
};

// The folder is read with the raw directory-read call into this buffer, so
// that listing needs neither the heap nor a lock. It holds at least one
// entry of the longest name.
inline constexpr std::size_t kListingBufferSize = 2048;

struct Listing {
  int fd;
  std::size_t next;
  std::size_t end;
  alignas(8) char buffer[kListingBufferSize];
};

inline constexpr char kLogFolder[] = "errorlogs";
inline constexpr char kFolderSeparator = '/';

struct ErrorState {
  int error;
};

inline ErrorState SaveErrorState() noexcept { return ErrorState{errno}; }
inline void RestoreErrorState(const ErrorState& state) noexcept { errno = state.error; }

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
