// Windows side of the platform seam: handle types, texts, the saved error
// state and the counter.
#ifndef OTRACE_PLATFORM_NATIVE_H
#define OTRACE_PLATFORM_NATIVE_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cerrno>
#include <cstdint>

namespace otrace::platform {

struct NativeFile {
  HANDLE handle;
};

// The folder's own handle, held while the folder is used: it shares reading
// and writing but not deletion, so nobody can rename the folder away or put
// a junction in its place until it is closed.
struct LogFolder {
  HANDLE handle = INVALID_HANDLE_VALUE;
};

// FindFirstFileA hands back the first entry together with the handle, so the
// listing holds it until NextTxtName asks for it.
struct Listing {
  HANDLE find;
  bool pending;
  WIN32_FIND_DATAA entry;
};

inline constexpr char kLogFolder[] = "errorlogs";
inline constexpr char kFolderSeparator = '\\';

struct ErrorState {
  int error;
  DWORD lastError;
};

inline ErrorState SaveErrorState() noexcept { return ErrorState{errno, GetLastError()}; }
inline void RestoreErrorState(const ErrorState& state) noexcept {
  errno = state.error;
  SetLastError(state.lastError);
}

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
