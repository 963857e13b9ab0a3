#include "log_writer.h"

#include <cstdio>
#include <cstring>

namespace otrace::errorlog {

void Flush(LogWriter* writer) noexcept {
  if (!writer->failed && writer->used > 0) {
    writer->failed = !platform::WriteAll(writer->file, writer->buffer, writer->used);
  }
  writer->used = 0;
}

void Put(LogWriter* writer, const char* data, std::size_t size) noexcept {
  if (size > writer->capacity - writer->used) {
    Flush(writer);
    if (size >= writer->capacity && !writer->failed) {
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

// A message that fits the buffer, the common case, is formatted in place,
// without allocating. One that does not fit is formatted again through a
// standard library stream feeding the writer; if that stream cannot be set
// up, the part that did fit is kept and the log ends there. A format that
// fails part way (a lone "%", a wide character the locale cannot convert)
// keeps what was formatted before the failure, as a stream would.
void PutMessage(LogWriter* writer, const char* format, va_list args, const platform::ErrorState& caller) noexcept {
  if (writer->used == writer->capacity) Flush(writer);
  if (writer->failed) return;
  va_list again;
  va_copy(again, args);
  char* const start = writer->buffer + writer->used;
  const std::size_t room = writer->capacity - writer->used;
  platform::RestoreErrorState(caller);
  const int length = std::vsnprintf(start, room, format, args);
  // A failed format leaves what it got to in the buffer, ended by a NUL; if
  // that filled the buffer, more may have come before the failure.
  const std::size_t formatted = length >= 0 ? static_cast<std::size_t>(length) : strnlen(start, room);
  const bool whole = length >= 0 ? formatted < room : formatted < room - 1;
  if (whole) {
    writer->used += formatted;
  } else {
    platform::RestoreErrorState(caller);
    if (!platform::FormatToSink(PutChunk, writer, format, again)) {
      writer->used += room - 1;
      Flush(writer);
      writer->failed = true;
    }
  }
  va_end(again);
}

}  // namespace otrace::errorlog
