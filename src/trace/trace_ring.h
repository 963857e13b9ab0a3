// The function trace: a ring of the last 64 breadcrumbs the host recorded.
#ifndef OTRACE_TRACE_RING_H
#define OTRACE_TRACE_RING_H

#include <cstring>

namespace otrace::trace {

inline constexpr int kEntries = 64;
inline constexpr int kEntrySize = 256;
inline constexpr int kMaxText = kEntrySize - 1;

// Process-wide state, zero at load.
extern char functionTrace[kEntries][kEntrySize];
extern int nextTraceEntry;

// Takes the next entry of the ring. The index always lies within the ring,
// so a mask wraps it (a remainder would allow for a negative index).
inline char* ClaimEntry() noexcept {
  static_assert((kEntries & (kEntries - 1)) == 0, "the ring wraps with a mask");
  char* const entry = functionTrace[nextTraceEntry];
  nextTraceEntry = (nextTraceEntry + 1) & (kEntries - 1);
  return entry;
}

// Stores name followed by text (text may be null) in the next entry, keeping
// the first 255 characters of the two together. A name alone, the common
// case, is stored inline in the caller: the NUL goes in first so that the
// copy ends the call as a tail call. The rest of an entry is never read back
// and is not cleared.
inline void RecordName(const char* name) noexcept {
  const std::size_t length = strnlen(name, kMaxText);
  char* const entry = ClaimEntry();
  entry[length] = '\0';
  std::memcpy(entry, name, length);
}

void RecordNameAndText(const char* name, const char* text) noexcept;

inline void Record(const char* name, const char* text) noexcept {
  if (text == nullptr) {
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
