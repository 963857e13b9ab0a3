// otrace.hpp -- C++ helpers over otrace.h: a scope guard for the
// end-of-function time-limit check and a breadcrumb macro.
//
// Header only. It adds no symbol to the library and keeps no state of its
// own: everything here calls the entry points of otrace.h and nothing else.
// Nothing here throws or allocates. Needs C++17. The calling rules of
// otrace.h apply: one caller at a time.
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
