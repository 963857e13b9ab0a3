/* A stack of the crash handler's own, for the thread whose stack ran out:
 * its log is written on that same thread and fiber, so that everything the
 * thread is known by (its id, its fiber-local slots, which libotrace_mt
 * finds the thread's breadcrumbs through) stays as it was. */
#ifndef OTRACE_CRASH_WIN32_STACK_SWITCH_H
#define OTRACE_CRASH_WIN32_STACK_SWITCH_H

#include <stddef.h>

#include "crash_win32.h"

/* The room the log of a stack overflow runs in, and the host's filter
 * after it. Writing the log reached about 9.3 KiB deep under Wine 8
 * (tests/win32/crash_stack_test.c measures it, and fails past half the
 * stack); the rest is for system code that needs more on other versions
 * of Windows. The filter starts near the top again, once the log has
 * returned. */
#define CRASH_STACK_SIZE (64 * 1024)

/* Makes the stack, committed whole so that nothing has to grow it while
 * the process is crashing, with an inaccessible page below it; 0 when
 * made, also when it already was. Under the install lock. */
int otrace_crash_stack_make(void);

/* Frees it, unless a thread is on it (a crash being logged, or the host's
 * filter after it). Under the install lock. */
void otrace_crash_stack_free(void);

/* What otrace_crash_stack_run did. */
enum {
  CRASH_STACK_RAN = 0,
  /* Nothing run: there is no stack, or the calling thread is on it
   * already (a crash inside what runs there). */
  CRASH_STACK_NONE = -1,
  /* Nothing run: another thread is on the stack. */
  CRASH_STACK_TAKEN = 1
};

/* Runs run(argument) on the stack, on the calling thread and fiber, and
 * comes back once it returns (run may as well end the process). While it
 * runs, the thread's stack bounds in its TEB are those of this stack, as
 * system code expects of the stack it runs on. One thread at a time: the
 * stack is taken for as long as run runs, and a thread that finds it taken
 * runs nothing. */
int otrace_crash_stack_run(void (*run)(void *), void *argument);

/* The deepest the stack has been written to since it was made, in bytes
 * from its top. */
size_t otrace_crash_stack_deepest(void);

#endif /* OTRACE_CRASH_WIN32_STACK_SWITCH_H */
