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

/* This thread's id, kept where the handler finds it without a system call
 * (install); and forgotten in a fork child, whose thread has another. */
void otrace_crash_note_thread(void);
void otrace_crash_forget_thread(void);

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
/* 1 when a watchdog runs in the process `pid` (this one's, from getpid). */
int otrace_crash_watchdog_runs_in(long pid);

/* What the watchdog sees of each thread inside the handler's own code, set
 * with plain stores so that a thread shows itself before its first system
 * call. A thread holds a slot from its entry until it calls a host's
 * handler or leaves; the one logging holds it until the process ends. */
#define CRASH_WATCH_SLOTS 128
enum crash_slot_phase {
  CRASH_SLOT_OURS = 1, /* deciding, or calling nothing that may block */
  CRASH_SLOT_WAITING,  /* waiting for another thread's log */
  CRASH_SLOT_LOGGING,  /* writing the log: bounded */
  CRASH_SLOT_ENDING    /* the log is done and the process is to end by its signal */
};
/* Claims a free slot for the calling thread (its thread pointer, its id
 * when known, else 0): the slot's index, or -1 when all are taken. */
int otrace_crash_slot_claim(uintptr_t thread, int tid, int sig);
/* The process and thread ids, once known (-1: the system refused them). */
void otrace_crash_slot_set_ids(int slot, int pid, int tid);
void otrace_crash_slot_set_phase(int slot, enum crash_slot_phase phase);
void otrace_crash_slot_release(int slot);
/* What a slot holds, for the thread that waits for the turn. */
uintptr_t otrace_crash_slot_thread(int slot);
int otrace_crash_slot_pid(int slot);
int otrace_crash_slot_tid(int slot);
/* Waits, for at most the bound and a little more, until no thread of this
 * process but the caller is inside the handler: ORemoveCrashHandler does,
 * so that the watchdog ends nothing a crash still needs. */
void otrace_crash_slots_wait_idle(uintptr_t caller);

/* In a process without a watchdog (a fork child), the bound on the log is a
 * timer aimed at the crashing thread alone, which sends the crash's own
 * signal: start arms it, end disarms it. */
void otrace_crash_bound_start(int sig, long pid, long tid);
void otrace_crash_bound_end(void);
/* 1 when this signal is the bound running out on the calling thread. */
int otrace_crash_bound_ran_out(int sig, const siginfo_t *info);
/* Puts back the default action of sig: 0 when done, -1 when the system
 * refused. */
int otrace_crash_set_default_action(int sig);
/* Raises sig on the calling thread, with sig unblocked. */
void otrace_crash_raise_here(int sig);
/* Ends the process by the default action of sig, raised on the calling
 * thread with sig unblocked. */
void otrace_crash_end_by_default_action(int sig);

/* The machine's view of a signal's context (machine.c). */
/* A digest of the interrupted code's general registers: two contexts with
 * the same digest are, for all that matters here, the same state. */
uint64_t otrace_crash_context_digest(const void *context);
enum crash_access { CRASH_ACCESS_UNKNOWN, CRASH_ACCESS_READ, CRASH_ACCESS_WRITE, CRASH_ACCESS_FETCH };
/* How a page fault touched its address, where the machine tells. */
enum crash_access otrace_crash_fault_access(const void *context);
/* Runs fn(arg, low) on the stack whose top is `top`, low being the lowest
 * address of the calling stack still in use; returns when fn does. Returns
 * 0 (running nothing) on a machine this file does not know. */
int otrace_crash_run_on_stack(uintptr_t top, void (*fn)(void *arg, uintptr_t low), void *arg);

/* Calls a handler of the host's as the kernel would have called it
 * (host_call.c): with its own mask plus the signal, on the stack it asked
 * for, errno as at the fault. Returns 0, having called nothing, when that
 * stack has no room left for it (a stack overflow, for a handler without
 * SA_ONSTACK). `probe` reads (or, for a write, touches) one byte and
 * returns 1 when that faulted. Returns (1) with the signal still blocked,
 * so that one the host's handler raised stays pending for the caller to
 * see. */
struct crash_host_call {
  const struct sigaction *action;
  int sig;
  siginfo_t *info;
  void *context;
  int errno_at_fault;
  int errno_after; /* what the host's handler left */
  int (*probe)(uintptr_t address, enum crash_access access);
};
int otrace_crash_call_host(struct crash_host_call *call);
/* The size the kernel needs for a signal frame, read at install. */
void otrace_crash_note_signal_frame_size(void);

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
