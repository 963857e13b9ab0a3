/* What the Windows handlers, the worker thread and the installer share. */
#ifndef OTRACE_CRASH_WIN32_H
#define OTRACE_CRASH_WIN32_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

typedef void(__cdecl *otrace_crash_signal_handler)(int);

/* What was there before ours. */
extern LPTOP_LEVEL_EXCEPTION_FILTER otrace_crash_previous_filter;
extern otrace_crash_signal_handler otrace_crash_previous_abort;

/* The unhandled-exception filter: a log, then the filter from before. */
LONG WINAPI otrace_crash_filter(EXCEPTION_POINTERS *pointers);
/* First in line for a stack overflow, for which no filter runs under Wine:
 * the log, written on the overflowed thread itself but on the handler's own
 * stack, then the filter from before, on that stack too, then the end of
 * the process. */
LONG CALLBACK otrace_crash_vectored(EXCEPTION_POINTERS *pointers);
/* The log of a stack overflow, from the overflowed thread: only on the
 * handler's stack, by the thread that holds the crash turn. */
void otrace_crash_log_overflow(const EXCEPTION_POINTERS *pointers);
/* The C runtime's SIGABRT, which abort() raises. */
void __cdecl otrace_crash_on_abort(int sig);

/* The worker thread, started at install time so that nothing has to start
 * a thread (and take the loader's lock) during a crash. It bounds the time
 * the handlers take. 0 when started. */
int otrace_crash_start_worker(void);
/* Ends the worker and frees what it held; safe under the loader's lock. */
void otrace_crash_stop_worker(void);

#endif /* OTRACE_CRASH_WIN32_H */
