#include "trace_ring.h"

#include <cstddef>

namespace otrace::trace {

// Aligned so that the drain reads whole blocks of an entry.
alignas(64) char functionTrace[kEntries][kEntrySize];
static_assert(kEntrySize % 64 == 0, "every entry starts on an aligned block");
int nextTraceEntry;

namespace {

// The paths for texts too long to hold in registers: measured, then copied.
// Kept out of line, so that the paths that hold their texts need no stack.
OTRACE_NOINLINE void RecordMeasuredName(const char* name) noexcept {
  const std::size_t length = copy::Measure(name, kMaxText);
  FinishReading();
  copy::Put(ClaimEntry(), name, length, kEntrySize);
}

OTRACE_NOINLINE void RecordMeasuredNameAndText(const char* name, const char* text) noexcept {
  const std::size_t length = copy::Measure(name, kMaxText);
  const std::size_t extra = length < kMaxText ? copy::Measure(text, kMaxText - length) : 0;
  FinishReading();
  char* const entry = ClaimEntry();
  copy::Put(entry, name, length, kEntrySize);
  copy::Put(entry + length, text, extra, kEntrySize - length);
}

}  // namespace

void RecordLongName(const char* name) noexcept {
  copy::HeldText<kLongBlocks> held;
  if (!copy::ReadHeld<kLongBlocks, kInlineBlocks>(name, &held)) return RecordMeasuredName(name);
  FinishReading();
  copy::PutHeld(ClaimEntry(), held);
}

// A short name and a short text are each held as they are read.
void RecordNameAndText(const char* name, const char* text) noexcept {
  copy::HeldText<kInlineBlocks> head;
  copy::HeldText<kInlineBlocks> tail;
  if (!copy::ReadHeld(name, &head) || !copy::ReadHeld(text, &tail)) return RecordMeasuredNameAndText(name, text);
  FinishReading();
  char* const entry = ClaimEntry();
  copy::PutHeld(entry, head);
  copy::PutHeld(entry + head.length, tail);
}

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
