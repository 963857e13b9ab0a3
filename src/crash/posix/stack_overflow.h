/* Telling a stack overflow from another SIGSEGV. */
#ifndef OTRACE_CRASH_STACK_OVERFLOW_H
#define OTRACE_CRASH_STACK_OVERFLOW_H

#include <stdint.h>

/* How far below the stack pointer a fault still counts as the stack's own
 * access: the red zone, a push, a probe of a large frame. The kernel allows
 * the same reach when it grows a stack. */
#define CRASH_STACK_REACH ((uintptr_t)64 * 1024)

/* 1 when a fault at `fault`, with the stack pointer at `sp`, is the stack
 * running out: the fault lies below the stack's lowest address `low` (the
 * guard page or gap, or past it), no further below sp than
 * CRASH_STACK_REACH, and sp belongs to this stack (below `high`). `low` and
 * `high` bound the thread's stack as mapped (otrace_crash_find_stack). */
int otrace_crash_is_stack_overflow(uintptr_t fault, uintptr_t sp, uintptr_t low, uintptr_t high);

/* The stack that sp is on, from /proc/self/maps read with open and read
 * alone: the readable and writable mapping that holds sp, or, when sp has
 * left it (into the guard page or below), the nearest such mapping above
 * sp. Returns 1 and sets *low and *high when there is one. */
int otrace_crash_find_stack(uintptr_t sp, uintptr_t *low, uintptr_t *high);

/* The stack pointer of the interrupted code in a signal's context, or 0 on
 * a machine this file does not know. */
uintptr_t otrace_crash_stack_pointer(const void *context);

#endif /* OTRACE_CRASH_STACK_OVERFLOW_H */
