#include "trace_ring.h"

#include <cstddef>

namespace otrace::trace {

namespace {

// The paths for texts too long to hold in registers: measured, then copied.
// Kept out of line, so that the paths that hold their texts need no stack.
// The first `known` bytes of name (fewer than kMaxText) are known to hold
// no NUL: only the rest is measured.
OTRACE_NOINLINE void RecordMeasuredName(const char* name, std::size_t known) noexcept {
  const std::size_t length = known + copy::Measure(name + known, kMaxText - known);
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
  static_assert(kLongBlocks == kNameBlocks + 1, "a long name is held in one block more");
  if (copy::ReadHeld<kLongBlocks, kNameBlocks>(name, &held) == 0) {
    return RecordMeasuredName(name, copy::HeldWithoutNul(held));
  }
  FinishReading();
  if (OTRACE_UNLIKELY(!StoreBlocksInOwnRing<kLongBlocks>(held))) return RecordTakingRing(name, nullptr);
}

OTRACE_NOINLINE void RecordTakingRing(const char* name, const char* text) noexcept {
  if (TakeOwnRing()) Record(name, text);
}

// A short name and a short text are each held as they are read.
void RecordNameAndText(const char* name, const char* text) noexcept {
  copy::HeldText<kInlineBlocks> head;
  copy::HeldText<kInlineBlocks> tail;
  if (copy::ReadHeld(name, &head) == 0 || copy::ReadHeld(text, &tail) == 0) {
    return RecordMeasuredNameAndText(name, text);
  }
  FinishReading();
  if (OTRACE_UNLIKELY(!StoreHeldPairInOwnRing(head, tail))) return RecordTakingRing(name, text);
}

}  // namespace otrace::trace
