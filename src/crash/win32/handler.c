/* The Windows handlers: one error log per crash, then what was there before.
 * The message and frames live in static memory that the logging thread
 * owns; nothing here allocates. */
#include <signal.h>
#include <stdint.h>

#include "crash_text.h"
#include "crash_win32.h"
#include "exception_names.h"
#include "frames.h"
#include "log_place.h"
#include "otrace.h"
#include "stack_switch.h"

#if defined(_MSC_VER)
#include <intrin.h>
#define CRASH_RETURN_ADDRESS() ((uintptr_t)_ReturnAddress())
#else
#define CRASH_RETURN_ADDRESS() ((uintptr_t)__builtin_return_address(0))
#endif

/* How long the handler's own work may take before the worker ends the
 * process with the crash's own code. */
#define CRASH_TIME_BOUND_MS 10000

/* The exit code of a process that abort() ended. */
#define CRASH_ABORT_EXIT_CODE 3

LPTOP_LEVEL_EXCEPTION_FILTER otrace_crash_previous_filter;
otrace_crash_signal_handler otrace_crash_previous_abort;

/* The id of the thread being logged, or 0. */
static volatile LONG owner;

static char message[CRASH_MESSAGE_SIZE];
static struct crash_frames frames;

/* ---- The worker thread ---------------------------------------------------- */

struct worker {
  HANDLE thread;
  HANDLE job_ready;   /* auto-reset: a handler started */
  HANDLE watch_done;  /* auto-reset: the watched handler finished */
  volatile DWORD exit_code;
};

static struct worker *volatile current_worker;

static DWORD WINAPI run_worker(LPVOID parameter) {
  struct worker *worker = parameter;
  for (;;) {
    (void)WaitForSingleObject(worker->job_ready, INFINITE);
    if (WaitForSingleObject(worker->watch_done, CRASH_TIME_BOUND_MS) == WAIT_TIMEOUT) {
      TerminateProcess(GetCurrentProcess(), worker->exit_code);
    }
  }
  return 0;
}

int otrace_crash_start_worker(void) {
  struct worker *worker = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof *worker);
  if (worker == NULL) return -1;
  worker->job_ready = CreateEventA(NULL, FALSE, FALSE, NULL);
  worker->watch_done = CreateEventA(NULL, FALSE, FALSE, NULL);
  if (worker->job_ready != NULL && worker->watch_done != NULL) {
    worker->thread = CreateThread(NULL, 64 * 1024, run_worker, worker, STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
  }
  if (worker->thread == NULL) {
    if (worker->job_ready != NULL) CloseHandle(worker->job_ready);
    if (worker->watch_done != NULL) CloseHandle(worker->watch_done);
    HeapFree(GetProcessHeap(), 0, worker);
    return -1;
  }
  current_worker = worker;
  return 0;
}

/* This may run under the loader's lock (from a DLL's unload, or a host's
 * own DllMain), where a thread that returns would wait for that lock to
 * end, and while it runs the code it returns through must stay mapped. So
 * the worker is not asked to return: waiting for a job, it holds no lock
 * and no memory but its stack, and ending it from here takes no loader
 * lock. Once it has ended, nothing runs the module's code any more. */
void otrace_crash_stop_worker(void) {
  struct worker *worker = current_worker;
  if (worker == NULL) return;
  current_worker = NULL;
  if (WaitForSingleObject(worker->thread, 0) == WAIT_TIMEOUT) {
    (void)TerminateThread(worker->thread, 0);
    (void)WaitForSingleObject(worker->thread, INFINITE);
  }
  CloseHandle(worker->job_ready);
  CloseHandle(worker->watch_done);
  CloseHandle(worker->thread);
  HeapFree(GetProcessHeap(), 0, worker);
}

static void start_watch(DWORD exit_code) {
  struct worker *worker = current_worker;
  if (worker == NULL) return;
  worker->exit_code = exit_code;
  SetEvent(worker->job_ready);
}

static void end_watch(void) {
  struct worker *worker = current_worker;
  if (worker != NULL) SetEvent(worker->watch_done);
}

/* ---- Taking turns ------------------------------------------------------------ */

/* 1 when this thread may log; 0 when it must not: it is already logging (a
 * crash inside the handler), or another thread's crash took longer than
 * its time bound. A thread whose turn has not come waits. */
static int take_turn(void) {
  const LONG self = (LONG)GetCurrentThreadId();
  for (int waited = 0;; ++waited) {
    const LONG found = InterlockedCompareExchange(&owner, self, 0);
    if (found == 0) return 1;
    if (found == self || waited >= CRASH_TIME_BOUND_MS / 10 + 200) return 0;
    Sleep(10);
  }
}

/* Gives back this thread's turn; one that is no longer this thread's (taken
 * by another thread while the host's filter ran) stays as it is. */
static void end_turn(void) { (void)InterlockedCompareExchange(&owner, 0, (LONG)GetCurrentThreadId()); }

/* Handing over to what the host had before: that may leave by longjmp, so
 * the turn is given back first. When the process then ends after all, the
 * turn is taken again if it is free, so that other crashing threads keep
 * waiting: one crash, one log. */
static void take_turn_again(void) { (void)InterlockedCompareExchange(&owner, (LONG)GetCurrentThreadId(), 0); }

/* ---- The filter -------------------------------------------------------------- */

static void put_access(struct crash_text *text, const EXCEPTION_RECORD *record) {
  if (record->NumberParameters < 2) return;
  const ULONG_PTR kind = record->ExceptionInformation[0];
  otrace_crash_text_put(text, kind == 0 ? " (reading address " : kind == 8 ? " (executing address " : " (writing address ");
  otrace_crash_text_put_hex(text, (uintptr_t)record->ExceptionInformation[1]);
  otrace_crash_text_put(text, ")");
}

static void log_exception(const EXCEPTION_POINTERS *pointers) {
  const EXCEPTION_RECORD *record = pointers->ExceptionRecord;
  struct crash_text text;
  otrace_crash_text_init(&text, message, sizeof message);
  otrace_crash_text_put(&text, "Crash: ");
  const char *name = otrace_crash_exception_name(record->ExceptionCode);
  if (name != NULL) {
    otrace_crash_text_put(&text, name);
  } else {
    otrace_crash_text_put(&text, "exception ");
    otrace_crash_text_put_hex(&text, record->ExceptionCode);
  }
  if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION || record->ExceptionCode == EXCEPTION_IN_PAGE_ERROR) {
    put_access(&text, record);
  }
  otrace_crash_text_put(&text, "\nAddress: ");
  otrace_crash_text_put_hex(&text, (uintptr_t)record->ExceptionAddress);
  otrace_crash_text_put(&text, "\nThread: ");
  otrace_crash_text_put_dec(&text, GetCurrentThreadId());
  otrace_crash_frames_from_exception(&frames, pointers);
  otrace_crash_frames_put(&frames, &text);
  otrace_crash_place_write_log(message);
}

/* The filter from before, with the thread's last-error value as it was
 * when the exception was raised: the frame walk, the module lookup and
 * the log change it, and a host's filter may read it as part of its own
 * report. */
static LONG pass_on(EXCEPTION_POINTERS *pointers, DWORD last_error) {
  LPTOP_LEVEL_EXCEPTION_FILTER previous = otrace_crash_previous_filter;
  SetLastError(last_error);
  return previous != NULL ? previous(pointers) : EXCEPTION_CONTINUE_SEARCH;
}

LONG WINAPI otrace_crash_filter(EXCEPTION_POINTERS *pointers) {
  const DWORD last_error = GetLastError();
  if (!take_turn()) return pass_on(pointers, last_error);
  start_watch(pointers->ExceptionRecord->ExceptionCode);
  log_exception(pointers);
  end_watch();
  end_turn();
  const LONG result = pass_on(pointers, last_error);
  if (result != EXCEPTION_CONTINUE_EXECUTION) take_turn_again();
  return result;
}

/* ---- A stack overflow ---------------------------------------------------------- */

void otrace_crash_log_overflow(const EXCEPTION_POINTERS *pointers) {
  struct crash_text text;
  otrace_crash_text_init(&text, message, sizeof message);
  otrace_crash_text_put(&text, "Crash: EXCEPTION_STACK_OVERFLOW\nAddress: ");
  otrace_crash_text_put_hex(&text, (uintptr_t)pointers->ExceptionRecord->ExceptionAddress);
  otrace_crash_text_put(&text, "\nThread: ");
  otrace_crash_text_put_dec(&text, GetCurrentThreadId());
  otrace_crash_frames_walk(&frames, pointers->ContextRecord);
  otrace_crash_frames_put(&frames, &text);
  otrace_crash_place_write_log(message);
}

/* What the overflowed thread hands to its log on the handler's stack. */
struct overflow {
  EXCEPTION_POINTERS *pointers;
  DWORD last_error;
};

/* On the handler's own stack: the log, then the filter from before, as
 * for every other exception (on Windows a filter runs on an overflow when
 * no vectored handler of ours is there), with the turn given back and the
 * watch over, so that the host's filter is neither cut short by the time
 * bound nor keeps other crashes from their logs. Whatever it returns, the
 * overflowed thread cannot go on (see otrace_crash.h), so the process
 * ends with the overflow's code unless the filter ended it itself. The
 * stack stays this thread's until then. */
static void log_overflow_and_end(void *parameter) {
  struct overflow *overflow = parameter;
  start_watch(EXCEPTION_STACK_OVERFLOW);
  otrace_crash_log_overflow(overflow->pointers);
  end_watch();
  end_turn();
  (void)pass_on(overflow->pointers, overflow->last_error);
  take_turn_again();
  TerminateProcess(GetCurrentProcess(), EXCEPTION_STACK_OVERFLOW);
}

/* Another thread may still be on the handler's stack while the host's
 * filter runs after its own overflow's log, with the turn free: this
 * thread then waits for the stack, as for the turn, within the same
 * bound. The process normally ends while it waits. */
static void run_overflow(struct overflow *overflow) {
  for (int waited = 0; waited < CRASH_TIME_BOUND_MS / 10 + 200; ++waited) {
    if (otrace_crash_stack_run(log_overflow_and_end, overflow) != CRASH_STACK_TAKEN) return;
    Sleep(10);
  }
}

/* Runs on the overflowed thread, with about 2 KB of stack left (under
 * Wine): it takes the turn, then the handler's one stack, and moves onto
 * it, where the log is written, the filter from before is called and the
 * process ends. */
LONG CALLBACK otrace_crash_vectored(EXCEPTION_POINTERS *pointers) {
  if (pointers->ExceptionRecord->ExceptionCode != EXCEPTION_STACK_OVERFLOW) return EXCEPTION_CONTINUE_SEARCH;
  struct overflow overflow = {pointers, GetLastError()};
  if (take_turn()) {
    run_overflow(&overflow);
    /* Only when no stack came free for it, or the process could not be
     * ended. */
    end_turn();
  }
  SetLastError(overflow.last_error);
  return EXCEPTION_CONTINUE_SEARCH;
}

/* ---- abort() ------------------------------------------------------------------ */

/* The C runtime has already put SIGABRT back to its default before calling
 * this, so abort() goes on to end the process once it returns. */
void __cdecl otrace_crash_on_abort(int sig) {
  const uintptr_t caller = CRASH_RETURN_ADDRESS();
  const DWORD last_error = GetLastError();
  if (take_turn()) {
    start_watch(CRASH_ABORT_EXIT_CODE);
    struct crash_text text;
    otrace_crash_text_init(&text, message, sizeof message);
    otrace_crash_text_put(&text, "Crash: SIGABRT\nThread: ");
    otrace_crash_text_put_dec(&text, GetCurrentThreadId());
    otrace_crash_frames_capture(&frames, caller);
    otrace_crash_frames_put(&frames, &text);
    otrace_crash_place_write_log(message);
    end_watch();
    end_turn();
  }
  otrace_crash_signal_handler previous = otrace_crash_previous_abort;
  /* The host's handler sees the last-error value of the abort. */
  SetLastError(last_error);
  if (previous != SIG_DFL && previous != SIG_IGN && previous != SIG_ERR && previous != NULL) previous(sig);
  /* abort() ends the process once this returns. */
  take_turn_again();
}
