/* What the POSIX handler and its installer share. */
#ifndef OTRACE_CRASH_POSIX_H
#define OTRACE_CRASH_POSIX_H

#include <signal.h>
#include <stddef.h>

/* The signals the handler covers, in the order of otrace_crash_previous. */
#define CRASH_SIGNAL_COUNT 7
extern const int otrace_crash_signals[CRASH_SIGNAL_COUNT];

/* The action each signal had before ours was installed. */
extern struct sigaction otrace_crash_previous[CRASH_SIGNAL_COUNT];

/* The handler installed for every covered signal (SA_SIGINFO). */
void otrace_crash_on_signal(int sig, siginfo_t *info, void *context);

/* The program counter of the interrupted code, or 0 on a machine this file
 * does not know. */
unsigned long otrace_crash_program_counter(const void *context);

/* Alternate signal stacks, one per thread that asks (alt_stack.c). The size
 * holds the whole handler, OErrr included, with room for a nested fault.
 * Returns 1 when it made the calling thread a stack, 0 when the thread
 * already had a large enough one, -1 when it could not. */
int otrace_crash_give_thread_alternate_stack(void);
void otrace_crash_free_thread_alternate_stack(void);

#endif /* OTRACE_CRASH_POSIX_H */
