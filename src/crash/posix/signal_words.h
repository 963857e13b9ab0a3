/* Names and codes of the crash signals, in words. */
#ifndef OTRACE_CRASH_SIGNAL_WORDS_H
#define OTRACE_CRASH_SIGNAL_WORDS_H

#include <signal.h>

/* "SIGSEGV", ..., or NULL for a signal the handler does not cover. */
const char *otrace_crash_signal_name(int sig);

/* The signal's code in words ("address not mapped"), or NULL when the code
 * is not one this table knows. */
const char *otrace_crash_signal_code_words(int sig, int code);

/* True when a fault of the running thread raised the signal: the faulting
 * instruction runs again if the handler returns. si_addr is the address the
 * fault concerns, unless the code is SI_KERNEL (a general protection fault,
 * whose address the kernel does not give). */
int otrace_crash_signal_is_fault(int sig, int code);

#endif /* OTRACE_CRASH_SIGNAL_WORDS_H */
