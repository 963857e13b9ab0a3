// What every build of the trace shares: the size of the ring and its
// entries, and the attributes the hot path is written with.
#ifndef OTRACE_TRACE_ENTRY_H
#define OTRACE_TRACE_ENTRY_H

#include <atomic>
#include <cstddef>

#include "breadcrumb_copy.h"

namespace otrace::trace {

inline constexpr int kEntries = 64;
inline constexpr int kEntrySize = 256;
inline constexpr int kMaxText = kEntrySize - 1;
inline constexpr std::size_t kMaxLine = kEntrySize;  // 255 characters and a line end

// The ring is internal to the library: declared so, the entry points reach
// it directly instead of through the global offset table.
#if (defined(__GNUC__) || defined(__clang__)) && !defined(_WIN32)
#  define OTRACE_INTERNAL __attribute__((visibility("hidden")))
#else
#  define OTRACE_INTERNAL
#endif
// A name alone is the breadcrumb's common case, laid out as the straight
// path; the paths for long texts stay out of the short ones' way.
#if defined(__GNUC__) || defined(__clang__)
#  define OTRACE_LIKELY(condition) __builtin_expect(!!(condition), 1)
#  define OTRACE_UNLIKELY(condition) __builtin_expect(!!(condition), 0)
#  define OTRACE_NOINLINE __attribute__((noinline))
#else
#  define OTRACE_LIKELY(condition) (condition)
#  define OTRACE_UNLIKELY(condition) (condition)
#  define OTRACE_NOINLINE
#endif

// A breadcrumb is read in full before the ring changes: a fault while
// reading name or text (a bad pointer, a text running into an unmapped page)
// then leaves the ring as it was, and the crash handler's error log shows the
// breadcrumbs before it. The fence keeps the compiler from moving any write
// to the ring ahead of the reads.
inline void FinishReading() noexcept { std::atomic_signal_fence(std::memory_order_seq_cst); }

// A name alone that ends within kNameBlocks blocks of the copy (see
// breadcrumb_copy.h) is read and stored inline in the caller; longer ones
// are held in up to kLongBlocks blocks, or measured. A name and a text are
// held when each ends within kInlineBlocks blocks.
inline constexpr int kInlineBlocks = 2;
inline constexpr int kNameBlocks = 3;
inline constexpr int kLongBlocks = 4;

}  // namespace otrace::trace

#endif  // OTRACE_TRACE_ENTRY_H
