// The portable breadcrumb copy, built on the C library's strnlen and memcpy.
// Targets without a block copy use it, and the block copy is tested against
// it.
#ifndef OTRACE_BREADCRUMB_COPY_PLAIN_H
#define OTRACE_BREADCRUMB_COPY_PLAIN_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace otrace::trace::plain {

// The length of text, or limit when text is longer. Reads text up to its
// NUL or its first limit bytes, and nothing else.
inline std::size_t Measure(const char* text, std::size_t limit) noexcept { return strnlen(text, limit); }

// Writes the first length bytes of text, then a NUL, at `to`, where room
// bytes (more than length) are writable. The NUL goes in first so that the
// copy can end the caller as a tail call.
inline void Put(char* to, const char* text, std::size_t length, std::size_t /*room*/) noexcept {
  to[length] = '\0';
  std::memcpy(to, text, length);
}

// No text is held in registers here: every text is measured, then copied.
template <int kBlocks>
struct HeldText {
  std::size_t skip = 0;
  std::size_t length = 0;
};

template <int kBlocks, int kKnown = 0>
int ReadHeld(const char* /*text*/, HeldText<kBlocks>* /*held*/) noexcept {
  return 0;
}

template <int kBlocks>
std::size_t HeldWithoutNul(const HeldText<kBlocks>& /*held*/) noexcept {
  return 0;
}

template <int kBlocks>
void PutHeld(char* /*to*/, const HeldText<kBlocks>& /*held*/) noexcept {}

template <int kStored, int kBlocks>
void PutBlocks(char* /*to*/, const HeldText<kBlocks>& /*held*/) noexcept {}

template <int kStored, int kBlocks, std::size_t kCount>
std::size_t HeldBlocks(const HeldText<kBlocks>& /*held*/, std::uintptr_t (&/*words*/)[kCount]) noexcept {
  return 0;
}

// Copies an entry's text to `to` and returns its length.
inline std::size_t CopyEntry(char* to, const char* entry) noexcept {
  const std::size_t length = std::strlen(entry);
  std::memcpy(to, entry, length);
  return length;
}

}  // namespace otrace::trace::plain

#endif  // OTRACE_BREADCRUMB_COPY_PLAIN_H
