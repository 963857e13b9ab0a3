#include "trace_ring.h"

#include <cstddef>

namespace otrace::trace {

char functionTrace[kEntries][kEntrySize];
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
