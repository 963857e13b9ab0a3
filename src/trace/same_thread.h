// The two steps of a ring that a signal handler on the same thread must not
// split: claiming the next entry, and a log taking an entry it copied.
//
// A thread's ring is written by that thread and by the signal handlers that
// interrupt it. A handler runs to its end before the code it interrupted
// goes on. A load of the count and a separate store of it plus one are
// therefore not a claim: a handler that records between them claims the
// same entry, and the interrupted breadcrumb then writes over it and sets
// the count back. A claim here reads the count, then raises it by one in
// one instruction (a handler runs wholly before or after it, so the count
// only ever grows), then reads it again. Only a handler that recorded in
// between makes the second read anything but one more than the first; the
// breadcrumb's number is then the first whose entry no handler has written,
// found out of line. Every handler's breadcrumb is whole by then.
//
// The instructions are x86's own, without the bus lock: other threads only
// ever read a ring, so a locked instruction would buy nothing, and an
// exchanging one (`xadd`) costs a nanosecond a breadcrumb where the add
// costs nothing. Elsewhere, and under ThreadSanitizer (which does not see
// inline assembly), the steps are the standard atomic operations, which
// are correct everywhere and merely slower.
#ifndef OTRACE_SAME_THREAD_H
#define OTRACE_SAME_THREAD_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "breadcrumb_copy.h"
#include "trace_entry.h"

namespace otrace::trace {

using Count = std::uint64_t;
static_assert(std::atomic<Count>::is_always_lock_free, "rings are read from signal handlers");

#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(OTRACE_THREAD_SANITIZER)
#  define OTRACE_ONE_INSTRUCTION_STEPS 1
#endif

// An entry's sequence count: (k + 1) * 64 + skip once breadcrumb k is
// written whole into it, its text starting skip bytes (0 to 15) in; 32
// more once the owning thread's log took it; 0 before any breadcrumb is
// whole there. The breadcrumb comes first so that a count that names a
// later breadcrumb is simply larger, and plus one so that the count of
// breadcrumb 0 is not the count of none. The skip is in the lowest bits,
// so that a breadcrumb's count is a shift and an add.
inline constexpr Count Written(Count k, std::size_t skip) noexcept { return k * 64 + (64 + skip); }
inline constexpr Count TakenFrom(Count written) noexcept { return written + 32; }
// Whether a count names breadcrumb k or a later one; where its text starts;
// whether it was taken.
inline constexpr bool NamesAtLeast(Count sequence, Count k) noexcept { return sequence / 64 > k; }
inline constexpr bool NamesLater(Count sequence, Count k) noexcept { return sequence / 64 > k + 1; }
inline constexpr std::size_t SkipOf(Count sequence) noexcept { return static_cast<std::size_t>(sequence % 16); }
inline constexpr bool WasTaken(Count sequence) noexcept { return sequence % 64 >= 32; }

// Claims the next breadcrumb's number from count. written(k) tells whether
// a handler has written breadcrumb k (or a newer one) into k's entry; it is
// asked only after a handler recorded during the claim, and the number is
// then the first from k on whose entry no handler has written. The search is
// a loop in place, not a call, so that the hot path keeps no stack frame.
template <typename Written>
inline Count Claim(std::atomic<Count>& count, Written written) noexcept {
#if defined(OTRACE_ONE_INSTRUCTION_STEPS)
  Count k = count.load(std::memory_order_relaxed);
  bool moved = false;
  asm volatile("addq $1, %[count]\n\tcmpq %[expected], %[count]"
               : [count] "+m"(count), "=@ccne"(moved)
               : [expected] "r"(k + 1));
  if (OTRACE_UNLIKELY(moved)) {
    while (written(k)) ++k;
  }
  return k;
#else
  (void)written;
  return count.fetch_add(1, std::memory_order_relaxed);
#endif
}

// Replaces expected by desired when word still holds expected, in one
// instruction; false when it held something else. For the drain, not the
// hot path.
inline bool ReplaceIfStill(std::atomic<Count>& word, Count expected, Count desired) noexcept {
#if defined(OTRACE_ONE_INSTRUCTION_STEPS)
  bool replaced = false;
  asm volatile("cmpxchgq %3, %1" : "+a"(expected), "+m"(word), "=@ccz"(replaced) : "r"(desired));
  return replaced;
#else
  return word.compare_exchange_strong(expected, desired, std::memory_order_relaxed);
#endif
}

// Keeps the compiler from moving memory accesses across this point, which is
// all the ordering a handler on the same thread needs.
inline void SameThreadOrder() noexcept { std::atomic_signal_fence(std::memory_order_seq_cst); }

}  // namespace otrace::trace

#endif  // OTRACE_SAME_THREAD_H
