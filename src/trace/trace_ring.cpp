#include "trace_ring.h"

#include <cstring>

namespace otrace::trace {

char functionTrace[kEntries][kEntrySize];
int nextTraceEntry;

// Only the bytes up to the terminating NUL are ever read back, so the rest of
// an entry is left as it is instead of being zero-filled.
void RecordNameAndText(const char* name, const char* text) noexcept {
  char* const entry = ClaimEntry();
  const std::size_t length = strnlen(name, kMaxText);
  const std::size_t extra = strnlen(text, kMaxText - length);
  entry[length + extra] = '\0';
  std::memcpy(entry, name, length);
  std::memcpy(entry + length, text, extra);
}

void Drain(Visitor visit, void* context) noexcept {
  int index = nextTraceEntry;
  for (int visited = 0; visited < kEntries; ++visited) {
    index = (index + kEntries - 1) % kEntries;
    char* entry = functionTrace[index];
    if (entry[0] == '\0') return;
    entry[kMaxText] = '\0';
    visit(context, entry);
    entry[0] = '\0';
  }
}

}  // namespace otrace::trace
