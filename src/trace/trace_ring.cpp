#include "trace_ring.h"

#include <cstddef>

namespace otrace::trace {

namespace {

// The paths for texts too long to hold in registers: measured, then copied.
// Kept out of line, so that the paths that hold their texts need no stack.
OTRACE_NOINLINE void RecordMeasuredName(const char* name) noexcept {
  const std::size_t length = copy::Measure(name, kMaxText);
  FinishReading();
  StoreMeasuredName(name, length);
}

OTRACE_NOINLINE void RecordMeasuredNameAndText(const char* name, const char* text) noexcept {
  const std::size_t length = copy::Measure(name, kMaxText);
  const std::size_t extra = length < kMaxText ? copy::Measure(text, kMaxText - length) : 0;
  FinishReading();
  StoreMeasuredPair(name, length, text, extra);
}

}  // namespace

void RecordLongName(const char* name) noexcept {
  copy::HeldText<kLongBlocks> held;
  if (!copy::ReadHeld<kLongBlocks, kInlineBlocks>(name, &held)) return RecordMeasuredName(name);
  FinishReading();
  StoreHeld(held);
}

OTRACE_NOINLINE void RecordNameTakingRing(const char* name) noexcept {
  if (TakeOwnRing()) RecordName(name);
}

// A short name and a short text are each held as they are read.
void RecordNameAndText(const char* name, const char* text) noexcept {
  copy::HeldText<kInlineBlocks> head;
  copy::HeldText<kInlineBlocks> tail;
  if (!copy::ReadHeld(name, &head) || !copy::ReadHeld(text, &tail)) return RecordMeasuredNameAndText(name, text);
  FinishReading();
  StoreHeldPair(head, tail);
}

}  // namespace otrace::trace
