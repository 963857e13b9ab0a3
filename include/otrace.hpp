// otrace.hpp -- C++ helpers over otrace.h: a scope guard for the
// end-of-function time-limit check and a breadcrumb macro.
//
// Header only. It adds no symbol to the library and keeps no state of its
// own: everything here calls the entry points of otrace.h and nothing else.
// Nothing here throws or allocates. (The uncaught-exception hook at the end
// is the exception: it says what it keeps, what else it calls and when it
// allocates.) Needs C++17. The calling rules of otrace.h apply: one caller at
// a time.
//
//   void load(const char *path) {
//     OTRACE_TIME_LIMIT(0.5);  // at scope exit: a breadcrumb "load", or a log if > 0.5 s
//     ...
//   }
//
//   void step() {
//     OTRACE_BREADCRUMB();     // a breadcrumb "step"
//   }
#ifndef OTRACE_HPP
#define OTRACE_HPP

#if !defined(__cplusplus)
#error "otrace.hpp is for C++17 and later; C includes otrace.h"
#elif (defined(_MSVC_LANG) && _MSVC_LANG < 201703L) || (!defined(_MSVC_LANG) && __cplusplus < 201703L)
#error "otrace.hpp needs C++17 or later (-std=c++17, /std:c++17); otrace.h serves older C++"
#else

#include "otrace.h"

namespace otrace {

// Times the scope it lives in. Built, it takes the start from
// OStartFunctionTimer(); destroyed (at the end of the scope, by return or by
// an exception passing through), it calls
// OLogFunctionTraceMaxTime(name, start, max_seconds): name becomes a
// breadcrumb, or, when more than max_seconds elapsed, the "took too long"
// error log is written instead. name is not copied: it must outlive the
// guard (a string literal or __func__ does).
class [[nodiscard]] ScopeTimer {
 public:
  ScopeTimer(const char* name, double max_seconds) noexcept
      : name_(name), max_seconds_(max_seconds), start_(OStartFunctionTimer()) {}
  ~ScopeTimer() { OLogFunctionTraceMaxTime(name_, start_, max_seconds_); }

  ScopeTimer(const ScopeTimer&) = delete;
  ScopeTimer& operator=(const ScopeTimer&) = delete;

  // The clock value taken when the guard was built.
  double start() const noexcept { return start_; }

 private:
  const char* name_;
  double max_seconds_;
  double start_;  // last: the clock is read once name and limit are stored
};

}  // namespace otrace

// ---- Uncaught exceptions ---------------------------------------------------
// otrace::LogUncaughtExceptions() makes an uncaught exception write one error
// log before the program ends:
//
//   int main() {
//     otrace::LogUncaughtExceptions();
//     ...
//   }
//
// The log's message is "Uncaught exception: " and the exception's what(), or
// "Uncaught exception: (not a std::exception)"; std::terminate called with no
// exception gives "Terminate: called without an active exception". The
// breadcrumbs follow as in any log. The terminate handler that was there
// before (the C++ runtime's own, which prints the exception and aborts) then
// runs, so the program ends as it would have.
//
// With the crash handler of otrace_crash.h installed, the hook removes it
// (ORemoveCrashHandler) before the abort that follows, so that one crash
// gives one log; the handlers the host had before it come back, so the abort
// still reaches them. That needs GCC or Clang, which find the crash library
// through a weak reference when it is linked in; with other compilers the
// abort writes a second log, "Crash: SIGABRT".
//
// This block keeps one value, the handler it replaced, and unlike the rest
// of this header it allocates: reading what() means rethrowing the exception.
#include <cstdlib>
#include <exception>

#if (defined(__GNUC__) || defined(__clang__)) && !defined(OTRACE_DISABLE)
extern "C" void ORemoveCrashHandler(void) __attribute__((weak));
#endif

namespace otrace {
namespace detail {

inline std::terminate_handler previous_terminate_handler = nullptr;

inline void LogCurrentException() noexcept {
  const std::exception_ptr current = std::current_exception();
  if (!current) {
    OErrr("%s", "Terminate: called without an active exception");
    return;
  }
#if defined(__cpp_exceptions) || defined(_CPPUNWIND)
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& exception) {
    OErrr("Uncaught exception: %s", exception.what());
  } catch (...) {
    OErrr("%s", "Uncaught exception: (not a std::exception)");
  }
#else
  OErrr("%s", "Uncaught exception:");
#endif
}

[[noreturn]] inline void OnTerminate() noexcept {
  LogCurrentException();
#if (defined(__GNUC__) || defined(__clang__)) && !defined(OTRACE_DISABLE)
  if (&::ORemoveCrashHandler != nullptr) ::ORemoveCrashHandler();
#endif
  if (previous_terminate_handler != nullptr) previous_terminate_handler();
  std::abort();
}

}  // namespace detail

// Installs the hook as the terminate handler. Calling it again changes
// nothing. Not thread-safe: call it early, from one thread.
inline void LogUncaughtExceptions() noexcept {
  const std::terminate_handler current = std::get_terminate();
  if (current == &detail::OnTerminate) return;
  detail::previous_terminate_handler = current;
  std::set_terminate(&detail::OnTerminate);
}

}  // namespace otrace

#define OTRACE_DETAIL_JOIN2(a, b) a##b
#define OTRACE_DETAIL_JOIN(a, b) OTRACE_DETAIL_JOIN2(a, b)

// Times the rest of the enclosing scope under the enclosing function's name
// (__func__), with a limit in seconds. At most one per line.
#define OTRACE_TIME_LIMIT(max_seconds) \
  ::otrace::ScopeTimer OTRACE_DETAIL_JOIN(otrace_scope_timer_, __LINE__)(__func__, (max_seconds))

// Records the enclosing function's name (__func__) as a breadcrumb.
#define OTRACE_BREADCRUMB() OLogFunctionTrace(__func__, nullptr)

#endif  // C++17
#endif  // OTRACE_HPP
