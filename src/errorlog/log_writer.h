// Buffered output of one error log. The first failed or short write latches:
// nothing after it reaches the file, so a log always holds a prefix of its
// text. The buffer is the caller's; the writer never allocates, except to
// format a message too long for the buffer.
#ifndef OTRACE_LOG_WRITER_H
#define OTRACE_LOG_WRITER_H

#include <cstdarg>
#include <cstddef>

#include "platform.h"

namespace otrace::errorlog {

struct LogWriter {
  platform::NativeFile file{};
  bool failed = false;
  std::size_t used = 0;
  std::size_t capacity = 0;
  char* buffer = nullptr;  // only its first `used` bytes are read
};

void Put(LogWriter* writer, const char* data, std::size_t size) noexcept;

template <std::size_t N>
void PutLiteral(LogWriter* writer, const char (&text)[N]) noexcept {
  Put(writer, text, N - 1);
}

// Formats the message straight into the buffer. The caller's error state is
// put back first, so "%m" shows the caller's errno.
void PutMessage(LogWriter* writer, const char* format, va_list args, const platform::ErrorState& caller) noexcept;

// Writes what the buffer holds. After a failure the buffer is emptied all the
// same, so that callers can go on filling it; nothing more is written.
void Flush(LogWriter* writer) noexcept;

}  // namespace otrace::errorlog

#endif  // OTRACE_LOG_WRITER_H
