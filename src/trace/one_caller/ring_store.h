// The ring of a library with one caller at a time: one block for the
// process, written and drained in place.
#ifndef OTRACE_RING_STORE_H
#define OTRACE_RING_STORE_H

#include <cstddef>

#include "trace_entry.h"

namespace otrace::trace {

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

// The stores of a breadcrumb whose text has been read in full.
template <int kBlocks>
inline void StoreHeld(const copy::HeldText<kBlocks>& held) noexcept {
  copy::PutHeld(ClaimEntry(), held);
}

// The process's ring is always there.
inline bool StoreHeldInOwnRing(const copy::HeldText<kInlineBlocks>& held) noexcept {
  StoreHeld(held);
  return true;
}

inline bool TakeOwnRing() noexcept { return true; }

inline void StoreHeldPair(const copy::HeldText<kInlineBlocks>& head, const copy::HeldText<kInlineBlocks>& tail) noexcept {
  char* const entry = ClaimEntry();
  copy::PutHeld(entry, head);
  copy::PutHeld(entry + head.length, tail);
}

// name's first length bytes; then text's first extra bytes.
inline void StoreMeasuredName(const char* name, std::size_t length) noexcept {
  copy::Put(ClaimEntry(), name, length, kEntrySize);
}

inline void StoreMeasuredPair(const char* name, std::size_t length, const char* text, std::size_t extra) noexcept {
  char* const entry = ClaimEntry();
  copy::Put(entry, name, length, kEntrySize);
  copy::Put(entry + length, text, extra, kEntrySize - length);
}

// The drain: takes the newest run of entries, newest first, as lines of
// text, and empties each entry it takes. It stops at the first empty entry,
// and after 64 entries even when all of them are filled.
struct DrainCursor {
  int index;  // the entry taken last; the next one taken is the one before it
  int left;   // entries that may still be taken; 0 once the run has ended
};

inline DrainCursor BeginDrain() noexcept { return DrainCursor{nextTraceEntry, kEntries}; }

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
