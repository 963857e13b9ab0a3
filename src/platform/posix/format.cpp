#include <stdio.h>

#include "platform.h"

namespace otrace::platform {

namespace {

struct SinkCall {
  Sink sink;
  void* context;
};

// Always reports the whole piece as taken: the sink keeps its own record of
// write failures and drops whatever follows one.
ssize_t WriteToSink(void* cookie, const char* data, size_t size) noexcept {
  const auto* call = static_cast<const SinkCall*>(cookie);
  call->sink(call->context, data, size);
  return static_cast<ssize_t>(size);
}

}  // namespace

bool FormatToSink(Sink sink, void* context, const char* format, va_list args) noexcept {
  SinkCall call{sink, context};
  cookie_io_functions_t functions{};
  functions.write = WriteToSink;
  FILE* stream = fopencookie(&call, "w", functions);
  if (stream == nullptr) return false;
  (void)vfprintf(stream, format, args);
  (void)fclose(stream);
  return true;
}

}  // namespace otrace::platform
