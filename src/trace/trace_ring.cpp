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

// One copy per line, straight into the log's buffer.
std::size_t DrainLines(DrainCursor* cursor, char* out, std::size_t room) noexcept {
  std::size_t used = 0;
  while (cursor->left > 0 && room - used >= kMaxLine) {
    const int index = (cursor->index - 1) & (kEntries - 1);
    char* const entry = functionTrace[index];
    if (entry[0] == '\0') {
      cursor->left = 0;
      break;
    }
    entry[kMaxText] = '\0';
    const std::size_t length = std::strlen(entry);
    std::memcpy(out + used, entry, length);
    used += length;
    out[used++] = '\n';
    entry[0] = '\0';
    cursor->index = index;
    --cursor->left;
  }
  return used;
}

}  // namespace otrace::trace
