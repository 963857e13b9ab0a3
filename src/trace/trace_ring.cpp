#include "trace_ring.h"

#include <cstddef>

namespace otrace::trace {

char functionTrace[kEntries][kEntrySize];
int nextTraceEntry;

void RecordLongName(const char* name) noexcept {
  copy::HeldText<kLongBlocks> held;
  if (copy::ReadHeld<kLongBlocks, kInlineBlocks>(name, &held)) {
    FinishReading();
    copy::PutHeld(ClaimEntry(), held);
    return;
  }
  const std::size_t length = copy::Measure(name, kMaxText);
  FinishReading();
  copy::Put(ClaimEntry(), name, length, kEntrySize);
}

// A short name and a short text are each held as they are read; otherwise
// both are measured, then copied.
void RecordNameAndText(const char* name, const char* text) noexcept {
  copy::HeldText<kInlineBlocks> head;
  copy::HeldText<kInlineBlocks> tail;
  if (copy::ReadHeld(name, &head) && copy::ReadHeld(text, &tail)) {
    FinishReading();
    char* const entry = ClaimEntry();
    copy::PutHeld(entry, head);
    copy::PutHeld(entry + head.length, tail);
    return;
  }
  const std::size_t length = copy::Measure(name, kMaxText);
  const std::size_t extra = length < kMaxText ? copy::Measure(text, kMaxText - length) : 0;
  FinishReading();
  char* const entry = ClaimEntry();
  copy::Put(entry, name, length, kEntrySize);
  copy::Put(entry + length, text, extra, kEntrySize - length);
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
