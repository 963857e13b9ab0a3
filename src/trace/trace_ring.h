// The function trace: a ring of the last 64 breadcrumbs the host recorded.
#ifndef OTRACE_TRACE_RING_H
#define OTRACE_TRACE_RING_H

namespace otrace::trace {

inline constexpr int kEntries = 64;
inline constexpr int kEntrySize = 256;
inline constexpr int kMaxText = kEntrySize - 1;

// Process-wide state, zero at load.
extern char functionTrace[kEntries][kEntrySize];
extern int nextTraceEntry;

// Stores name followed by text (text may be null) in the next entry, keeping
// the first 255 characters of the two together. The two cases are separate
// functions so that the common one, a name alone, stays a leaf with no frame.
void RecordName(const char* name) noexcept;
void RecordNameAndText(const char* name, const char* text) noexcept;

inline void Record(const char* name, const char* text) noexcept {
  if (text == nullptr) {
    RecordName(name);
  } else {
    RecordNameAndText(name, text);
  }
}

// Hands every entry of the newest run to visit(context, text), newest first,
// and empties each one after its visit. Stops at the first empty entry.
using Visitor = void (*)(void* context, const char* text);
void Drain(Visitor visit, void* context) noexcept;

}  // namespace otrace::trace

#endif  // OTRACE_TRACE_RING_H
