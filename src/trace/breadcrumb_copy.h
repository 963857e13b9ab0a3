// Picks the breadcrumb copy for the target: by 16-byte blocks where the
// compiler targets SSE2 (every x86_64, and i686 built with -msse2), the
// portable strnlen and memcpy elsewhere. Both measure a text with
// Measure(text, limit) and copy it with Put(to, text, length, room).
#ifndef OTRACE_BREADCRUMB_COPY_H
#define OTRACE_BREADCRUMB_COPY_H

#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#  include "breadcrumb_copy_sse2.h"
namespace otrace::trace {
namespace copy = sse2;
}
#else
#  include "breadcrumb_copy_plain.h"
namespace otrace::trace {
namespace copy = plain;
}
#endif

#endif  // OTRACE_BREADCRUMB_COPY_H
