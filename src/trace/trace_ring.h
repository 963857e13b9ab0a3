// The function trace: a ring of the last 64 breadcrumbs the host recorded.
#ifndef OTRACE_TRACE_RING_H
#define OTRACE_TRACE_RING_H

#include <atomic>
#include <cstddef>

#include "breadcrumb_copy.h"

namespace otrace::trace {

inline constexpr int kEntries = 64;
inline constexpr int kEntrySize = 256;
inline constexpr int kMaxText = kEntrySize - 1;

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
#  define OTRACE_NOINLINE __attribute__((noinline))
#else
#  define OTRACE_LIKELY(condition) (condition)
#  define OTRACE_NOINLINE
#endif

// Process-wide state, zero at load.
OTRACE_INTERNAL extern char functionTrace[kEntries][kEntrySize];
OTRACE_INTERNAL extern int nextTraceEntry;

// Takes the next entry of the ring. The index always lies within the ring,
// so a mask wraps it (a remainder would allow for a negative index).
inline char* ClaimEntry() noexcept {
  static_assert((kEntries & (kEntries - 1)) == 0, "the ring wraps with a mask");
  char* const entry = functionTrace[nextTraceEntry];
  nextTraceEntry = (nextTraceEntry + 1) & (kEntries - 1);
  return entry;
}

// A breadcrumb is read in full before the ring changes: a fault while
// reading name or text (a bad pointer, a text running into an unmapped page)
// then leaves the ring as it was, and the crash handler's error log shows the
// breadcrumbs before it. The fence keeps the compiler from moving any write
// to the ring ahead of the reads.
inline void FinishReading() noexcept { std::atomic_signal_fence(std::memory_order_seq_cst); }

// Store name followed by text (text may be null) in the next entry, keeping
// the first 255 characters of the two together. The rest of an entry after
// the NUL is never read back and may hold anything.
//
// A name that ends within kInlineBlocks blocks of the copy (see
// breadcrumb_copy.h) is read and stored inline in the caller; RecordLongName
// takes any other name, knowing that it reaches past them.
inline constexpr int kInlineBlocks = 2;
inline constexpr int kLongBlocks = 4;

void RecordLongName(const char* name) noexcept;
void RecordNameAndText(const char* name, const char* text) noexcept;

inline void RecordName(const char* name) noexcept {
  copy::HeldText<kInlineBlocks> held;
  if (!copy::ReadHeld(name, &held)) return RecordLongName(name);
  FinishReading();
  copy::PutHeld(ClaimEntry(), held);
}

inline void Record(const char* name, const char* text) noexcept {
  if (OTRACE_LIKELY(text == nullptr)) {
    RecordName(name);
  } else {
    RecordNameAndText(name, text);
  }
}

// The drain: takes the newest run of entries, newest first, as lines of
// text, and empties each entry it takes. It stops at the first empty entry,
// and after 64 entries even when all of them are filled.
struct DrainCursor {
  int index;  // the entry taken last; the next one taken is the one before it
  int left;   // entries that may still be taken; 0 once the run has ended
};

inline constexpr std::size_t kMaxLine = kEntrySize;  // 255 characters and a line end

inline DrainCursor BeginDrain() noexcept { return DrainCursor{nextTraceEntry, kEntries}; }

// Copies entries into out, each followed by "\n", for as long as room holds
// a line of any length, and returns the bytes copied. The run has ended when
// cursor->left is 0; otherwise call again with more room.
std::size_t DrainLines(DrainCursor* cursor, char* out, std::size_t room) noexcept;

}  // namespace otrace::trace

#endif  // OTRACE_TRACE_RING_H
