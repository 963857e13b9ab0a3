/* The size of a crash stack: the alternate signal stack that the crash
 * companion's handler runs on, which libotrace_mt gives a thread with its
 * first breadcrumb and the companion gives a thread that installs it. Both
 * use this one header (from C and C++), so that a stack either one made is
 * one the other takes as large enough. */
#ifndef OTRACE_CRASH_STACK_SIZE_H
#define OTRACE_CRASH_STACK_SIZE_H

#include <stddef.h>

/* The handler's deepest path (the unwinder, then OErrr) with a nested
 * fault's signal frame on top, and room to spare. Sanitizer builds use far
 * more stack per call. */
#if defined(__SANITIZE_ADDRESS__)
#define OTRACE_CRASH_STACK_SIZE ((size_t)512 * 1024)
#else
#define OTRACE_CRASH_STACK_SIZE ((size_t)64 * 1024)
#endif

/* The stack's size in bytes, given the page size and the system's least
 * size for a signal stack (sysconf's, 0 or less when unknown): at least
 * four times that least size, in whole pages. */
static inline size_t otrace_crash_stack_size(size_t page, long minimum) {
  size_t size = OTRACE_CRASH_STACK_SIZE;
  if (minimum > 0 && (size_t)minimum * 4 > size) size = (size_t)minimum * 4;
  return (size + page - 1) / page * page;
}

#endif /* OTRACE_CRASH_STACK_SIZE_H */
