// Buffered output of one error log. The first failed write latches: nothing
// after it reaches the file, so a log always holds a prefix of its text.
#ifndef OTRACE_LOG_WRITER_H
#define OTRACE_LOG_WRITER_H

#include <cstdarg>
#include <cstddef>

#include "platform.h"

namespace otrace::errorlog {

// Large enough for a whole log of short breadcrumbs in one write.
inline constexpr std::size_t kWriterBufferSize = 16384;

// The buffer is left uninitialised: only its first `used` bytes are read.
struct LogWriter {
  platform::NativeFile file{};
  bool failed = false;
  std::size_t used = 0;
  char buffer[kWriterBufferSize];
};

void Put(LogWriter* writer, const char* data, std::size_t size) noexcept;
void PutFormatted(LogWriter* writer, const char* format, va_list args) noexcept;
void Flush(LogWriter* writer) noexcept;

}  // namespace otrace::errorlog

#endif  // OTRACE_LOG_WRITER_H
