/* The bound on the handler's own work. It takes nothing the host may use:
 * no alarm, no interval timer, no SIGALRM.
 *
 * A watchdog thread, started at install time with every signal blocked,
 * sleeps on a futex. The handler wakes it with a deadline, and wakes it
 * again when the log is done; should the deadline pass first, the watchdog
 * ends the process by the crash signal's default action. It needs nothing
 * from the crashing thread, so it holds however the other threads treat
 * signals, and a thread stuck in a system call that a fatal signal can
 * interrupt ends with it.
 *
 * A process made by fork (or vfork) has no watchdog: only the thread that
 * forked lives on in it. There the handler makes a timer aimed at the
 * crashing thread alone (SIGEV_THREAD_ID) that sends the crash signal
 * itself, whose action is ours: the handler, entered again by that timer,
 * ends the process. No signal the host may use is involved either way. */
#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "crash_posix.h"

#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

#define NANOSECONDS 1000000000LL

static atomic_uint bound_ms = CRASH_TIME_BOUND_SECONDS * 1000u;

/* ---- The watchdog ------------------------------------------------------------ */

/* Odd while a crash is being logged; changed (and woken) by the handler on
 * arming and on disarming, and by the stop request. */
static atomic_uint watch_word;
static atomic_int watch_quit;
static atomic_llong watch_deadline_ns;
static atomic_int watch_signal;
static atomic_int watch_tid;
/* The process the watchdog thread runs in, or 0 when none was started. */
static atomic_int watch_pid;
static pthread_t watch_thread;
/* Set by the watchdog once it waits, so that install returns with it idle. */
static atomic_uint watch_ready;
/* Set while the calling thread's crash is bounded by the watchdog. */
static volatile sig_atomic_t watchdog_armed;

static long thread_id(void) { return (long)syscall(SYS_gettid); }

static long long monotonic_ns(void) {
  struct timespec now;
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * NANOSECONDS + now.tv_nsec;
}

static void futex_wait(atomic_uint *word, unsigned expected, const struct timespec *timeout) {
  (void)syscall(SYS_futex, (unsigned *)word, FUTEX_WAIT_PRIVATE, expected, timeout, NULL, 0);
}

static void futex_wake(atomic_uint *word) {
  (void)syscall(SYS_futex, (unsigned *)word, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0);
}

static void pause_ms(long ms) {
  struct timespec moment = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&moment, &moment) != 0 && errno == EINTR) {
  }
}

void otrace_crash_end_by_default_action(int sig) {
  struct sigaction default_action;
  memset(&default_action, 0, sizeof default_action);
  default_action.sa_handler = SIG_DFL;
  (void)sigaction(sig, &default_action, NULL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  (void)pthread_sigmask(SIG_UNBLOCK, &only, NULL);
  (void)syscall(SYS_tgkill, (long)getpid(), thread_id(), (long)sig);
}

/* The crashing thread is sent its signal first, so that a core dump shows
 * it as the one that died. Should it block that signal, this thread takes
 * it instead. */
static void end_process(int sig, int tid) {
  struct sigaction default_action;
  memset(&default_action, 0, sizeof default_action);
  default_action.sa_handler = SIG_DFL;
  (void)sigaction(sig, &default_action, NULL);
  (void)syscall(SYS_tgkill, (long)getpid(), (long)tid, (long)sig);
  pause_ms(100);
  otrace_crash_end_by_default_action(sig);
  pause_ms(100);
  _exit(128 + sig);
}

static void *watch(void *unused) {
  (void)unused;
  atomic_store(&watch_ready, 1);
  futex_wake(&watch_ready);
  for (;;) {
    const unsigned word = atomic_load(&watch_word);
    if (atomic_load(&watch_quit)) return NULL;
    if (!(word & 1u)) {
      futex_wait(&watch_word, word, NULL);
      continue;
    }
    const long long left = atomic_load(&watch_deadline_ns) - monotonic_ns();
    if (left <= 0) end_process(atomic_load(&watch_signal), atomic_load(&watch_tid));
    const struct timespec timeout = {(time_t)(left / NANOSECONDS), (long)(left % NANOSECONDS)};
    futex_wait(&watch_word, word, &timeout);
  }
}

int otrace_crash_watchdog_start(void) {
  if (atomic_load(&watch_pid) == getpid()) return 0;
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  if (pthread_sigmask(SIG_SETMASK, &all, &before) != 0) return -1;
  /* A fork child starts with its parent's state, which may have been
   * bounding a crash of the parent's: none of it is this process's. */
  atomic_store(&watch_word, 0);
  watchdog_armed = 0;
  atomic_store(&watch_quit, 0);
  atomic_store(&watch_ready, 0);
  const int made = pthread_create(&watch_thread, NULL, watch, NULL);
  (void)pthread_sigmask(SIG_SETMASK, &before, NULL);
  if (made != 0) {
    atomic_store(&watch_pid, 0);
    return -1;
  }
  while (atomic_load(&watch_ready) == 0) futex_wait(&watch_ready, 0, NULL);
  (void)pthread_setname_np(watch_thread, "otrace-crash");
  atomic_store(&watch_pid, getpid());
  return 0;
}

void otrace_crash_watchdog_stop(void) {
  const int pid = atomic_exchange(&watch_pid, 0);
  /* After fork the thread belongs to the parent: there is nothing here to
   * stop or join. */
  if (pid != getpid()) return;
  atomic_store(&watch_quit, 1);
  (void)atomic_fetch_add(&watch_word, 2u);
  futex_wake(&watch_word);
  (void)pthread_join(watch_thread, NULL);
}

/* ---- Without a watchdog: a timer aimed at the crashing thread ------------------ */

static volatile sig_atomic_t timer_armed;
static volatile sig_atomic_t timer_pid;
static volatile sig_atomic_t timer_signal;
static volatile sig_atomic_t timer_id;

static void arm_timer(int sig, long tid, unsigned ms) {
  struct sigevent event;
  memset(&event, 0, sizeof event);
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = sig;
  event.sigev_notify_thread_id = (int)tid;
  int id = 0;
  if (syscall(SYS_timer_create, CLOCK_MONOTONIC, &event, &id) != 0) return;
  struct itimerspec when;
  memset(&when, 0, sizeof when);
  when.it_value.tv_sec = (time_t)(ms / 1000);
  when.it_value.tv_nsec = (long)(ms % 1000) * 1000000L;
  if (syscall(SYS_timer_settime, id, 0, &when, NULL) != 0) {
    (void)syscall(SYS_timer_delete, id);
    return;
  }
  timer_id = id;
  timer_signal = sig;
  timer_pid = getpid();
  timer_armed = 1;
}

int otrace_crash_bound_ran_out(int sig, const siginfo_t *info) {
  return timer_armed && timer_pid == getpid() && sig == timer_signal && info->si_code == SI_TIMER &&
         info->si_timerid == timer_id;
}

/* ---- What the handler calls ----------------------------------------------------- */

void otrace_crash_bound_start(int sig) {
  const unsigned ms = atomic_load(&bound_ms);
  const long tid = thread_id();
  if (atomic_load(&watch_pid) != getpid()) {
    arm_timer(sig, tid, ms);
    return;
  }
  atomic_store(&watch_signal, sig);
  atomic_store(&watch_tid, (int)tid);
  atomic_store(&watch_deadline_ns, monotonic_ns() + (long long)ms * 1000000LL);
  /* Odd already only when a crash left the handler without ending its
   * bound; a step of two keeps it armed and makes the watchdog read the new
   * deadline. */
  (void)atomic_fetch_add(&watch_word, (atomic_load(&watch_word) & 1u) ? 2u : 1u);
  watchdog_armed = 1;
  futex_wake(&watch_word);
}

void otrace_crash_bound_end(void) {
  if (watchdog_armed) {
    watchdog_armed = 0;
    if (atomic_load(&watch_word) & 1u) (void)atomic_fetch_add(&watch_word, 1u);
    futex_wake(&watch_word);
  }
  if (timer_armed && timer_pid == getpid()) {
    timer_armed = 0;
    (void)syscall(SYS_timer_delete, (int)timer_id);
  }
}

unsigned otrace_crash_time_bound_ms(void) { return atomic_load(&bound_ms); }

void otrace_crash_set_time_bound_ms(unsigned ms) { atomic_store(&bound_ms, ms > 0 ? ms : 1); }
