#include "log_writer.h"

#include <cstdio>
#include <cstdlib>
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

// Where the directive with index `index` starts (every "%" that is not the
// second of a "%%" pair starts one; no directive holds another "%"), or the
// format's end when it has fewer directives.
std::size_t DirectiveStart(const char* format, std::size_t index) noexcept {
  std::size_t at = 0;
  for (; format[at] != '\0'; ++at) {
    if (format[at] != '%') continue;
    if (index-- == 0) return at;
    if (format[at + 1] == '%') ++at;
  }
  return at;
}

// Whether the format numbers its arguments ("%2$s"): then a head of it may
// leave an argument out, which the C library need not accept.
bool NumbersItsArguments(const char* format) noexcept {
  for (std::size_t at = DirectiveStart(format, 0); format[at] != '\0'; ++at) {
    if (format[at] != '%') continue;
    std::size_t digits = at + 1;
    while (format[digits] >= '0' && format[digits] <= '9') ++digits;
    if (digits > at + 1 && format[digits] == '$') return true;
    if (format[at + 1] == '%') ++at;
  }
  return false;
}

// A message whose format fails and which does not fit the buffer: what the
// directives before the failing one give, with the text between them, is
// formatted through the stream from a copy of the format cut there. The C
// library's own partial output is not relied on: C leaves it unspecified, and
// a stream may drop what it held when the format failed. Returns false when
// there is no such head (no memory for the copy, numbered arguments), and the
// caller keeps what the C library gave.
bool PutHeadBeforeFailure(LogWriter* writer, const char* format, va_list args,
                          const platform::ErrorState& caller) noexcept {
  if (NumbersItsArguments(format)) return false;
  const std::size_t size = std::strlen(format);
  char* const head = static_cast<char*>(std::malloc(size + 1));
  if (head == nullptr) return false;
  std::memcpy(head, format, size + 1);
  // The heads that end before directive 0, 1, ... format until the failing
  // directive is in them: the last that formats ends right before it.
  std::size_t count = 0;
  while (DirectiveStart(format, count) < size) ++count;
  std::size_t good = 0;  // the head before directive 0 is plain text
  std::size_t bad = count;  // the whole format failed
  while (bad - good > 1) {
    const std::size_t middle = good + (bad - good) / 2;
    const std::size_t end = DirectiveStart(format, middle);
    head[end] = '\0';
    va_list probe;
    va_copy(probe, args);
    platform::RestoreErrorState(caller);
    // The analyzer takes a copy of a list that was itself copied from a
    // parameter for an uninitialized one; va_copy makes it whole.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    if (std::vsnprintf(nullptr, 0, head, probe) >= 0) {
      good = middle;
    } else {
      bad = middle;
    }
    va_end(probe);
    head[end] = format[end];
  }
  head[DirectiveStart(format, good)] = '\0';
  va_list again;
  va_copy(again, args);
  platform::RestoreErrorState(caller);
  const bool put = platform::FormatToSink(PutChunk, writer, head, again);
  va_end(again);
  std::free(head);
  return put;
}

}  // namespace

// A message that fits the buffer, the common case, is formatted in place,
// without allocating. One that does not fit is formatted again through a
// standard library stream feeding the writer; if that stream cannot be set
// up, the part that did fit is kept and the log ends there. A format that
// fails part way (a lone "%", a wide character the locale cannot convert)
// keeps what the directives before the failing one gave.
void PutMessage(LogWriter* writer, const char* format, va_list args, const platform::ErrorState& caller) noexcept {
  if (writer->used == writer->capacity) Flush(writer);
  if (writer->failed) return;
  va_list again;
  va_copy(again, args);
  char* const start = writer->buffer + writer->used;
  const std::size_t room = writer->capacity - writer->used;
  platform::RestoreErrorState(caller);
  const int length = std::vsnprintf(start, room, format, args);
  // A failed format leaves what it got to in the buffer, ended by a NUL (the
  // C libraries we run on do); if that filled the buffer, more may have come
  // before the failure.
  const std::size_t formatted = length >= 0 ? static_cast<std::size_t>(length) : strnlen(start, room);
  const bool whole = length >= 0 ? formatted < room : formatted < room - 1;
  if (whole) {
    writer->used += formatted;
  } else if (length >= 0 || !PutHeadBeforeFailure(writer, format, again, caller)) {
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
