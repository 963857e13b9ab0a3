#include <cstdio>
#include <cstdlib>

#include "platform.h"

namespace otrace::platform {

// The C runtime here has no stream that writes into a function, so the
// message is measured, formatted into a heap buffer of its exact size and
// handed over in one piece. Measuring and formatting use the same vsnprintf,
// so the two always agree.
bool FormatToSink(Sink sink, void* context, const char* format, va_list args) noexcept {
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) return false;
  const std::size_t size = static_cast<std::size_t>(length) + 1;
  char* const text = static_cast<char*>(std::malloc(size));
  if (text == nullptr) return false;
  const int written = std::vsnprintf(text, size, format, args);
  if (written == length) sink(context, text, static_cast<std::size_t>(length));
  std::free(text);
  return written == length;
}

}  // namespace otrace::platform
