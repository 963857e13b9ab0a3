// The ring of a library with one caller at a time: one block for the
// process, written and drained in place.
//
// The one caller may be interrupted by a signal handler that records or
// writes a log itself, so each breadcrumb claims its entry before writing it
// (one instruction, see same_thread.h) and then marks it whole in the
// entry's sequence count. A log drains only entries marked whole: an entry
// whose breadcrumb the log's handler interrupted is passed over and stays
// for the next log, and one that a handler wrote over while the log copied
// it is seen to have changed and left out.
#ifndef OTRACE_RING_STORE_H
#define OTRACE_RING_STORE_H

#include <atomic>
#include <cstddef>

#include "same_thread.h"
#include "trace_entry.h"

namespace otrace::trace {

// Process-wide state, zero at load. nextTraceEntry counts the breadcrumbs
// ever begun; the next one goes into entry nextTraceEntry % 64. An entry's
// sequence count names the breadcrumb written whole into it last and says
// whether a log took it.
// One object, so that the hot path reaches all three from one address.
struct TraceState {
  char entries[kEntries][kEntrySize];
  std::atomic<Count> sequence[kEntries];
  std::atomic<Count> next;
};
OTRACE_INTERNAL extern TraceState traceState;
inline constexpr auto& functionTrace = traceState.entries;
inline constexpr auto& traceSequence = traceState.sequence;
inline constexpr auto& nextTraceEntry = traceState.next;

// The ring always has 64 entries, so a mask wraps the count.
inline unsigned Slot(Count k) noexcept {
  static_assert((kEntries & (kEntries - 1)) == 0, "the ring wraps with a mask");
  return static_cast<unsigned>(k) & (kEntries - 1);
}
inline char* EntryOf(Count k) noexcept { return functionTrace[Slot(k)]; }

// Where a whole entry's text starts.
inline const char* EntryText(Count k) noexcept {
  return EntryOf(k) + SkipOf(traceSequence[Slot(k)].load(std::memory_order_relaxed));
}

// Claims the next entry: a handler that records from here on takes the one
// after it. Every breadcrumb a handler wrote during the claim is whole, its
// count naming it (or a newer one, had a handler written all the way round
// the ring). Where the entry lies depends on the claimed count, so no write
// to it can come before the claim.
inline Count ClaimEntry() noexcept {
  return Claim(nextTraceEntry,
               [](Count k) { return NamesAtLeast(traceSequence[Slot(k)].load(std::memory_order_relaxed), k); });
}

// After the entry's last byte is written.
inline void MarkWhole(Count k, std::size_t skip) noexcept {
  SameThreadOrder();
  traceSequence[Slot(k)].store(Written(k, skip), std::memory_order_relaxed);
}

// The stores of a breadcrumb whose text has been read in full. A text held
// in blocks is stored as they were loaded, with no shifting; the sequence
// count says where in them it starts. Other texts start at the entry's
// start.
template <int kStored, int kBlocks>
inline void StoreBlocks(const copy::HeldText<kBlocks>& held) noexcept {
  const Count k = ClaimEntry();
  copy::PutBlocks<kStored>(EntryOf(k), held);
  MarkWhole(k, held.skip);
}

// The process's ring is always there.
template <int kStored, int kBlocks>
inline bool StoreBlocksInOwnRing(const copy::HeldText<kBlocks>& held) noexcept {
  StoreBlocks<kStored>(held);
  return true;
}

inline bool TakeOwnRing() noexcept { return true; }

// The name as its blocks were loaded, the text moved to follow it.
inline bool StoreHeldPairInOwnRing(const copy::HeldText<kInlineBlocks>& head,
                                   const copy::HeldText<kInlineBlocks>& tail) noexcept {
  const Count k = ClaimEntry();
  char* const entry = EntryOf(k);
  copy::PutBlocks<kInlineBlocks>(entry, head);
  copy::PutHeld(entry + head.skip + head.length, tail);
  MarkWhole(k, head.skip);
  return true;
}

// name's first length bytes; then text's first extra bytes.
inline void StoreMeasuredName(const char* name, std::size_t length) noexcept {
  const Count k = ClaimEntry();
  copy::Put(EntryOf(k), name, length, kEntrySize);
  MarkWhole(k, 0);
}

inline void StoreMeasuredPair(const char* name, std::size_t length, const char* text, std::size_t extra) noexcept {
  const Count k = ClaimEntry();
  char* const entry = EntryOf(k);
  copy::Put(entry, name, length, kEntrySize);
  copy::Put(entry + length, text, extra, kEntrySize - length);
  MarkWhole(k, 0);
}

// The drain: takes the newest run of entries, newest first, as lines of
// text, and marks each entry it takes as taken. It passes over entries that
// are taken already or not whole yet, stops at an empty entry (one recorded
// with an empty name and no text) and at an entry written over meanwhile,
// and looks at no more than the newest 64 breadcrumbs.
struct DrainCursor {
  Count next;  // the breadcrumb looked at last; the next one is the one before it
  int left;    // breadcrumbs that may still be looked at; 0 once the run has ended
};

inline DrainCursor BeginDrain() noexcept {
  const Count next = nextTraceEntry.load(std::memory_order_relaxed);
  SameThreadOrder();
  return DrainCursor{next, next < static_cast<Count>(kEntries) ? static_cast<int>(next) : kEntries};
}

// Copies entries into out, each followed by "\n", for as long as room holds
// a line of any length, and returns the bytes copied. The run has ended when
// cursor->left is 0; otherwise call again with more room.
std::size_t DrainLines(DrainCursor* cursor, char* out, std::size_t room) noexcept;

// One caller means one trace: there are no other threads' sections.
struct OthersCursor {
  bool done;
};
inline constexpr std::size_t kMaxOthersStep = kMaxLine;
inline OthersCursor BeginOthers() noexcept { return OthersCursor{true}; }
inline std::size_t OtherLines(OthersCursor* /*cursor*/, char* /*out*/, std::size_t /*room*/) noexcept { return 0; }

}  // namespace otrace::trace

#endif  // OTRACE_RING_STORE_H
