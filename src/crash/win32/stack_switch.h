/* A stack of the crash handler's own, for the thread whose stack ran out:
 * its log is written on that same thread and fiber, so that everything the
 * thread is known by (its id, its fiber-local slots, which libotrace_mt
 * finds the thread's breadcrumbs through) stays as it was. */
#ifndef OTRACE_CRASH_WIN32_STACK_SWITCH_H
#define OTRACE_CRASH_WIN32_STACK_SWITCH_H

#include <stddef.h>

#include "crash_win32.h"

/* The room the log of a stack overflow runs in. Writing it reached about
 * 9.3 KiB deep under Wine 8 (tests/win32/crash_stack_test.c measures it,
 * and fails past half the stack); the rest is for system code that needs
 * more on other versions of Windows. */
#define CRASH_STACK_SIZE (64 * 1024)

/* Makes the stack, committed whole so that nothing has to grow it while
 * the process is crashing, with an inaccessible page below it; 0 when
 * made, also when it already was. Under the install lock. */
int otrace_crash_stack_make(void);

/* Frees it, unless a crash is being logged on it. Under the install lock. */
void otrace_crash_stack_free(void);

/* Runs run(argument) on the stack, on the calling thread and fiber, and
 * comes back once it returns (run may as well end the process). While it
 * runs, the thread's stack bounds in its TEB are those of this stack, as
 * system code expects of the stack it runs on. One caller at a time: the
 * one that holds the crash turn. -1, with nothing run, when there is no
 * stack. */
int otrace_crash_stack_run(void (*run)(void *), void *argument);

/* The deepest the stack has been written to since it was made, in bytes
 * from its top. */
size_t otrace_crash_stack_deepest(void);

#endif /* OTRACE_CRASH_WIN32_STACK_SWITCH_H */
