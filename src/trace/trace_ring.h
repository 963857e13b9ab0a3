// The function trace: a ring of the last 64 breadcrumbs the host recorded.
// Where the ring lives is the build's choice (ring_store.h): one ring for
// the process in libotrace, one per thread in libotrace_mt.
#ifndef OTRACE_TRACE_RING_H
#define OTRACE_TRACE_RING_H

#include "ring_store.h"
#include "trace_entry.h"

namespace otrace::trace {

// Store name followed by text (text may be null) in the next entry, keeping
// the first 255 characters of the two together. The rest of an entry after
// the NUL is never read back and may hold anything.
//
// A name that ends within kNameBlocks blocks of the copy (see
// breadcrumb_copy.h) is read and stored inline in the caller; RecordLongName
// takes any other name, knowing that it reaches past them.
void RecordLongName(const char* name) noexcept;
void RecordNameAndText(const char* name, const char* text) noexcept;
// A thread's first breadcrumb, where the build keeps a ring per thread:
// takes the thread's ring, then records.
void RecordTakingRing(const char* name, const char* text) noexcept;

inline void RecordName(const char* name) noexcept {
  copy::HeldText<kNameBlocks> held;
  const int blocks = copy::ReadHeld(name, &held);
  if (blocks == 0) return RecordLongName(name);
  FinishReading();
  // A path of its own for each count, so that a name stores only the
  // blocks it lies in and no path branches to another.
  static_assert(kNameBlocks == 3, "one, two or three blocks");
  bool stored = false;
  if (blocks == 1) {
    stored = StoreBlocksInOwnRing<1>(held);
  } else if (blocks == 2) {
    stored = StoreBlocksInOwnRing<2>(held);
  } else {
    stored = StoreBlocksInOwnRing<3>(held);
  }
  if (OTRACE_UNLIKELY(!stored)) return RecordTakingRing(name, nullptr);
}

inline void Record(const char* name, const char* text) noexcept {
  if (OTRACE_LIKELY(text == nullptr)) {
    RecordName(name);
  } else {
    RecordNameAndText(name, text);
  }
}

}  // namespace otrace::trace

#endif  // OTRACE_TRACE_RING_H
