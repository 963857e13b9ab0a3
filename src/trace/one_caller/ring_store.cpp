#include "ring_store.h"

namespace otrace::trace {

// Aligned so that the drain reads whole blocks of an entry.
alignas(64) char functionTrace[kEntries][kEntrySize];
static_assert(kEntrySize % 64 == 0, "every entry starts on an aligned block");
int nextTraceEntry;

// One copy per line, straight into the log's buffer.
std::size_t DrainLines(DrainCursor* cursor, char* out, std::size_t room) noexcept {
  int index = cursor->index;
  int left = cursor->left;
  std::size_t used = 0;
  for (; left > 0 && room - used >= kMaxLine; --left) {
    const int previous = (index - 1) & (kEntries - 1);
    char* const entry = functionTrace[previous];
    if (entry[0] == '\0') {
      left = 0;
      break;
    }
    entry[kMaxText] = '\0';
    used += copy::CopyEntry(out + used, entry);
    out[used++] = '\n';
    entry[0] = '\0';
    index = previous;
  }
  cursor->index = index;
  cursor->left = left;
  return used;
}

}  // namespace otrace::trace
