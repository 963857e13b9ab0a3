/* What the POSIX handler and its installer share. */
#ifndef OTRACE_CRASH_POSIX_H
#define OTRACE_CRASH_POSIX_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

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

/* Reads /proc/self/maps, giving put each character of a line and end each
 * line's end, both with `reader`. Returns 0 when the file cannot be opened.
 * Async-signal-safe. */
int otrace_crash_read_maps(void (*put)(void *reader, char c), void (*end)(void *reader), void *reader);

/* Reads lower-case hex digits from `at` into *value (0 when there are none)
 * and returns where they end: the addresses of /proc/self/maps. */
const char *otrace_crash_parse_hex(const char *at, uintptr_t *value);

/* Alternate signal stacks, one per thread that asks (alt_stack.c). The size
 * holds the whole handler, OErrr included, with room for a nested fault.
 * Returns 1 when it made the calling thread a stack, 0 when the thread
 * already had a large enough one, -1 when it could not. */
int otrace_crash_give_thread_alternate_stack(void);
void otrace_crash_free_thread_alternate_stack(void);
/* At unload: no thread-exit callback stays registered. The stacks of other
 * threads stay mapped, because those threads still point at them. */
void otrace_crash_forget_alternate_stacks(void);

/* The bound on the handler's own work (time_bound.c). */
#define CRASH_TIME_BOUND_SECONDS 10
unsigned otrace_crash_time_bound_ms(void);
/* For tests, which need a bound they can wait out. */
void otrace_crash_set_time_bound_ms(unsigned ms);
/* The watchdog thread of this process: start is 0 when it runs (also when it
 * already did), -1 when no thread could be made; stop joins it. */
int otrace_crash_watchdog_start(void);
void otrace_crash_watchdog_stop(void);
/* Called by the thread that owns the crash: start and end the bound. */
void otrace_crash_bound_start(int sig);
void otrace_crash_bound_end(void);
/* 1 when this signal is the bound running out on the calling thread. */
int otrace_crash_bound_ran_out(int sig, const siginfo_t *info);
/* Ends the process by the default action of sig, raised on the calling
 * thread with sig unblocked. */
void otrace_crash_end_by_default_action(int sig);

/* When the program counter lies in no mapping (a call through a NULL or
 * wild pointer), moves the context to the caller, as if that call had
 * returned, and keeps what it changed in `saved`; restore puts it back.
 * Returns 0 when it changed nothing. Reads the stack: call it under the
 * handler's fault guard. */
struct crash_step_out {
  int stepped;
  unsigned long pc;
  unsigned long sp;
};
int otrace_crash_step_out(void *context, struct crash_step_out *saved);
void otrace_crash_step_back(void *context, const struct crash_step_out *saved);

/* The crash log's folder (crash_folder.c). open makes `folder` when it is
 * missing (one level), opens it and writes its absolute path into
 * `absolute` (PATH_MAX bytes): the fd, or -1 when it cannot. use makes an
 * opened folder the one crash logs go to, closing the one before; -1 goes
 * back to the working directory at crash time. */
int otrace_crash_folder_open(const char *folder, char *absolute, size_t size);
void otrace_crash_folder_use(int fd, const char *absolute);
/* Writes the crash log with OErrr in the folder's errorlogs (or the working
 * directory's), then one line on standard error naming the file written. */
void otrace_crash_folder_write_log(const char *message);

#endif /* OTRACE_CRASH_POSIX_H */
