// The numbering of a library that any number of threads call at once. The
// next number is taken with a compare-and-swap, so no two logs are given the
// same one; the scan that starts a numbering is claimed the same way, and
// only its owner may clear the folder. A caller that finds a scan under way
// (another thread, or the same thread interrupted by a signal handler)
// never waits for it: it scans too, and its exclusive create moves past any
// number taken meanwhile.
#ifndef OTRACE_LOG_NUMBER_H
#define OTRACE_LOG_NUMBER_H

#include <atomic>
#include <climits>

namespace otrace::errorlog {

// As in the one-caller library, with kScanning while a scan is under way.
extern std::atomic<int> errorLogNumber;
inline constexpr int kScanning = -1;
static_assert(std::atomic<int>::is_always_lock_free, "the numbering is used from signal handlers");

enum class NextNumber { kTaken, kScan, kScanAlongside, kNone };

inline NextNumber TakeNextNumber(int* number) noexcept {
  int last = errorLogNumber.load(std::memory_order_relaxed);
  for (;;) {
    if (last == kScanning) return NextNumber::kScanAlongside;
    if (last == 0) {
      if (errorLogNumber.compare_exchange_weak(last, kScanning, std::memory_order_relaxed)) return NextNumber::kScan;
      continue;
    }
    if (last == INT_MAX) return NextNumber::kNone;
    if (errorLogNumber.compare_exchange_weak(last, last + 1, std::memory_order_relaxed)) {
      *number = last + 1;
      return NextNumber::kTaken;
    }
  }
}

inline void SetNumber(int number) noexcept { errorLogNumber.store(number, std::memory_order_relaxed); }

inline void ResetNumbering() noexcept { errorLogNumber.store(0, std::memory_order_relaxed); }

}  // namespace otrace::errorlog

#endif  // OTRACE_LOG_NUMBER_H
