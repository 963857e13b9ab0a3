// Windows side of the platform seam: handle types, path texts and the counter.
#ifndef OTRACE_PLATFORM_NATIVE_H
#define OTRACE_PLATFORM_NATIVE_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>

namespace otrace::platform {

struct NativeFile {
  HANDLE handle;
};

// FindFirstFileA hands back the first entry together with the handle, so the
// listing holds it until NextTxtName asks for it.
struct Listing {
  HANDLE find;
  const char* folder;
  bool pending;
  WIN32_FIND_DATAA entry;
};

inline constexpr char kLogFolder[] = "errorlogs";
inline constexpr char kLogNameFormat[] = "errorlogs\\errorlog%.5d.txt";

// Inline so that a clock read costs one QueryPerformanceCounter and nothing
// more (the call cannot fail on Windows XP and later).
inline std::uint64_t CounterNow() noexcept {
  LARGE_INTEGER now;
  now.QuadPart = 0;
  (void)QueryPerformanceCounter(&now);
  return static_cast<std::uint64_t>(now.QuadPart);
}

}  // namespace otrace::platform

#endif  // OTRACE_PLATFORM_NATIVE_H
