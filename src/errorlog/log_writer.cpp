#include "log_writer.h"

#include <cstdio>
#include <cstring>

namespace otrace::errorlog {

void Flush(LogWriter* writer) noexcept {
  if (writer->failed || writer->used == 0) return;
  writer->failed = !platform::WriteAll(writer->file, writer->buffer, writer->used);
  writer->used = 0;
}

void Put(LogWriter* writer, const char* data, std::size_t size) noexcept {
  if (size > kWriterBufferSize - writer->used) {
    Flush(writer);
    if (size >= kWriterBufferSize && !writer->failed) {
      writer->failed = !platform::WriteAll(writer->file, data, size);
      return;
    }
  }
  if (writer->failed) return;
  std::memcpy(writer->buffer + writer->used, data, size);
  writer->used += size;
}

namespace {

void PutChunk(void* context, const char* data, std::size_t size) noexcept {
  Put(static_cast<LogWriter*>(context), data, size);
}

}  // namespace

// Most messages are formatted straight into the buffer. One that does not fit
// is formatted again through a standard library stream feeding the writer;
// if that stream cannot be set up, the part that did fit is kept and the log
// ends there.
void PutFormatted(LogWriter* writer, const char* format, va_list args) noexcept {
  if (writer->used == kWriterBufferSize) Flush(writer);
  if (writer->failed) return;
  va_list again;
  va_copy(again, args);
  char* const start = writer->buffer + writer->used;
  const std::size_t room = kWriterBufferSize - writer->used;
  const int length = std::vsnprintf(start, room, format, args);
  if (length >= 0 && static_cast<std::size_t>(length) < room) {
    writer->used += static_cast<std::size_t>(length);
  } else if (length >= 0 && !platform::FormatToSink(PutChunk, writer, format, again)) {
    writer->used += room - 1;
    Flush(writer);
    writer->failed = true;
  }
  va_end(again);
}

}  // namespace otrace::errorlog
