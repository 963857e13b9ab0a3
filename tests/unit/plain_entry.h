// What the portable breadcrumb copy (strnlen + memcpy) stores for a name
// and a text: the reference the library's own copy is checked against.
#ifndef OTRACE_TESTS_PLAIN_ENTRY_H
#define OTRACE_TESTS_PLAIN_ENTRY_H

#include <cstddef>
#include <string>

#include "breadcrumb_copy_plain.h"
#include "trace_ring.h"

namespace otrace::trace {

// The entry's text for name and text (null for none).
inline std::string PlainEntry(const char* name, const char* text) {
  char entry[kEntrySize];
  const std::size_t length = plain::Measure(name, kMaxText);
  std::size_t extra = 0;
  plain::Put(entry, name, length, kEntrySize);
  if (text != nullptr) {
    extra = length < kMaxText ? plain::Measure(text, kMaxText - length) : 0;
    plain::Put(entry + length, text, extra, kEntrySize - length);
  }
  return std::string(entry, length + extra);
}

}  // namespace otrace::trace

#endif  // OTRACE_TESTS_PLAIN_ENTRY_H
