#include "ring_store.h"

namespace otrace::trace {

// Aligned so that the drain reads whole blocks of an entry.
alignas(64) TraceState traceState;
static_assert(kEntrySize % 64 == 0, "every entry starts on an aligned block");

// One copy per line, straight into the log's buffer. A line is kept only
// once its entry is marked taken in the same step that checks it still
// holds the breadcrumb copied: a handler that interrupted the copy and wrote
// over the entry, or took it for a log of its own, leaves the line out.
std::size_t DrainLines(DrainCursor* cursor, char* out, std::size_t room) noexcept {
  std::size_t used = 0;
  while (cursor->left > 0 && room - used >= kMaxLine) {
    const Count k = --cursor->next;
    --cursor->left;
    std::atomic<Count>& sequence = traceSequence[Slot(k)];
    const Count seen = sequence.load(std::memory_order_relaxed);
    SameThreadOrder();
    // Not whole yet (the breadcrumb a handler running this drain
    // interrupted), or taken already: passed over.
    if (!NamesAtLeast(seen, k) || (!NamesLater(seen, k) && WasTaken(seen))) continue;
    char* const entry = EntryOf(k);
    const char* const text = entry + SkipOf(seen);
    if (NamesLater(seen, k) || text[0] == '\0') {  // written over, or an empty entry
      cursor->left = 0;
      break;
    }
    entry[kMaxText] = '\0';
    const std::size_t length = copy::CopyEntry(out + used, text);
    SameThreadOrder();
    if (!ReplaceIfStill(sequence, seen, TakenFrom(seen))) {
      if (sequence.load(std::memory_order_relaxed) == TakenFrom(seen)) continue;
      cursor->left = 0;
      break;
    }
    out[used + length] = '\n';
    used += length + 1;
  }
  return used;
}

}  // namespace otrace::trace
