// Picks the breadcrumb copy for the target: by 16-byte blocks where GCC or
// Clang targets SSE2 (every x86_64, and i686 built with -msse2), the
// portable strnlen and memcpy elsewhere (other CPUs, and MSVC). Both offer
// the same calls, all of which read a text in full before anything is
// written:
//   Measure(text, limit)          the length of text, at most limit
//   Put(to, text, length, room)   text's first length bytes and a NUL
//   ReadHeld<n, known>(text, &h)  reads a text that ends within n blocks
//                                 into registers and returns the number
//                                 of blocks it lies in; 0 for any other
//                                 (and always, in the portable copy)
//   HeldWithoutNul(h)             after ReadHeld returned 0: how many
//                                 bytes of the text it found no NUL in
//   PutHeld(to, h)                stores what ReadHeld read, NUL included
//   PutBlocks<k>(to, h)           stores the first k blocks ReadHeld read,
//                                 as they were loaded; the text starts
//                                 h.skip in
//   HeldBlocks<k>(h, words)       the same blocks in words; returns the
//                                 offset of the text in them
//   CopyEntry(to, entry)          an entry's text, for the drain; returns its
//                                 length and may write up to a block past it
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
