/* The bound on the handler's own work. It takes nothing the host may use:
 * no alarm, no interval timer, no SIGALRM.
 *
 * A watchdog thread, started at install time with every signal blocked,
 * looks at the slots below at least every WATCH_POLL_MS. A thread entering
 * the handler fills a slot with plain stores before its first system call,
 * so the watchdog needs nothing from it: not a wake-up, not even that it
 * can still make a call (a sandbox may refuse them all, or kill the thread
 * at its first). The watchdog ends the process by the crash signal's
 * default action when
 *   - the thread in a slot has gone (killed by a filter, say): at once;
 *   - a log has gone on for the bound;
 *   - a thread whose log is done has not ended the process on its own
 *     (its signal came back no more, or the system refused the calls that
 *     would end it): after a short grace, so that the core dump still shows
 *     the fault where the fault can show it;
 *   - a thread whose id is unknown (it has never called
 *     OInstallCrashHandler, and never got to ask) stays there for the bound.
 * Before it acts, it reads the slot again: a thread that left the handler
 * meanwhile (a host's handler recovered) is left alone, however late the
 * watchdog was scheduled.
 *
 * A process made by fork (or vfork) has no watchdog: only the thread that
 * forked lives on in it. There the handler makes a timer aimed at the
 * crashing thread alone (SIGEV_THREAD_ID) that sends the crash signal
 * itself, whose action is ours: the handler, entered again by that timer,
 * ends the process. No signal the host may use is involved either way. */
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "crash_posix.h"

#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

#define NANOSECONDS 1000000000LL
#define WATCH_POLL_MS 200
/* How long a finished log's thread has to end the process itself. */
#define ENDING_GRACE_MS 300

static atomic_uint bound_ms = CRASH_TIME_BOUND_SECONDS * 1000u;

static long thread_id(void) { return (long)syscall(SYS_gettid); }

static long long monotonic_ns(void) {
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  return (long long)now.tv_sec * NANOSECONDS + now.tv_nsec;
}

static void pause_ms(long ms) {
  struct timespec moment = {ms / 1000, (ms % 1000) * 1000000L};
  while (syscall(SYS_nanosleep, &moment, &moment) != 0 && errno == EINTR) {
  }
}

/* ---- The slots ------------------------------------------------------------------- */

struct watch_slot {
  atomic_uintptr_t thread; /* the thread's pointer; 0 when free */
  atomic_int pid;          /* 0 until known */
  atomic_int tid;          /* > 0 known, 0 not yet, -1 refused */
  atomic_int sig;
  atomic_int phase;
  atomic_llong since_ns; /* when the phase began, by the thread's clock; 0 unknown */
  atomic_uint serial;    /* changes with every claim and phase */
};

static struct watch_slot slots[CRASH_WATCH_SLOTS];

int otrace_crash_slot_claim(uintptr_t thread, int tid, int sig) {
  for (int i = 0; i < CRASH_WATCH_SLOTS; ++i) {
    uintptr_t free_slot = 0;
    if (atomic_load_explicit(&slots[i].thread, memory_order_relaxed) != 0) continue;
    /* Claimed with the thread's pointer first; the rest is filled before
     * the serial tells the watchdog to look again. */
    if (!atomic_compare_exchange_strong(&slots[i].thread, &free_slot, thread)) continue;
    atomic_store(&slots[i].pid, 0);
    atomic_store(&slots[i].tid, tid);
    atomic_store(&slots[i].sig, sig);
    atomic_store(&slots[i].phase, CRASH_SLOT_OURS);
    atomic_store(&slots[i].since_ns, 0);
    (void)atomic_fetch_add(&slots[i].serial, 1u);
    return i;
  }
  return -1;
}

void otrace_crash_slot_set_ids(int slot, int pid, int tid) {
  if (slot < 0) return;
  atomic_store(&slots[slot].pid, pid);
  atomic_store(&slots[slot].tid, tid);
}

void otrace_crash_slot_set_phase(int slot, enum crash_slot_phase phase) {
  if (slot < 0) return;
  atomic_store(&slots[slot].since_ns, monotonic_ns());
  atomic_store(&slots[slot].phase, (int)phase);
  (void)atomic_fetch_add(&slots[slot].serial, 1u);
}

void otrace_crash_slot_release(int slot) {
  if (slot < 0) return;
  (void)atomic_fetch_add(&slots[slot].serial, 1u);
  atomic_store(&slots[slot].thread, 0);
}

uintptr_t otrace_crash_slot_thread(int slot) { return slot < 0 ? 0 : atomic_load(&slots[slot].thread); }
int otrace_crash_slot_pid(int slot) { return slot < 0 ? 0 : atomic_load(&slots[slot].pid); }
int otrace_crash_slot_tid(int slot) { return slot < 0 ? 0 : atomic_load(&slots[slot].tid); }

void otrace_crash_slots_wait_idle(uintptr_t caller) {
  const int pid = (int)getpid();
  const long ticks = (long)atomic_load(&bound_ms) / 10 + 200;
  for (long waited = 0; waited < ticks; ++waited) {
    int busy = 0;
    for (int i = 0; i < CRASH_WATCH_SLOTS && !busy; ++i) {
      const uintptr_t thread = atomic_load(&slots[i].thread);
      const int owner = atomic_load(&slots[i].pid);
      busy = thread != 0 && thread != caller && (owner == 0 || owner == pid);
    }
    if (!busy) return;
    pause_ms(10);
  }
}

/* ---- The watchdog ------------------------------------------------------------ */

/* Changed (and woken) by the stop request. */
static atomic_uint watch_word;
static atomic_int watch_quit;
/* The process the watchdog thread runs in, or 0 when none was started. */
static atomic_int watch_pid;
static pthread_t watch_thread;
/* Set by the watchdog once it waits, so that install returns with it idle. */
static atomic_uint watch_ready;

static void futex_wait(atomic_uint *word, unsigned expected, const struct timespec *timeout) {
  (void)syscall(SYS_futex, (unsigned *)word, FUTEX_WAIT_PRIVATE, expected, timeout, NULL, 0);
}

static void futex_wake(atomic_uint *word) {
  (void)syscall(SYS_futex, (unsigned *)word, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0);
}

int otrace_crash_watchdog_runs_in(long pid) { return pid > 0 && atomic_load(&watch_pid) == pid; }

int otrace_crash_set_default_action(int sig) {
  struct sigaction default_action;
  memset(&default_action, 0, sizeof default_action);
  default_action.sa_handler = SIG_DFL;
  return sigaction(sig, &default_action, NULL);
}

void otrace_crash_raise_here(int sig) {
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  (void)pthread_sigmask(SIG_UNBLOCK, &only, NULL);
  (void)syscall(SYS_tgkill, (long)getpid(), thread_id(), (long)sig);
}

void otrace_crash_end_by_default_action(int sig) {
  (void)otrace_crash_set_default_action(sig);
  otrace_crash_raise_here(sig);
}

/* The crashing thread is sent its signal first, so that a core dump shows
 * it as the one that died; when it is gone, or blocks that signal, this
 * thread takes it instead. Where the system refuses the default action
 * (a sandbox's filter), the process exits as a shell reports that signal. */
static void end_process(int sig, int tid, int gone) {
  if (otrace_crash_set_default_action(sig) == 0) {
    if (!gone && tid > 0) {
      (void)syscall(SYS_tgkill, (long)getpid(), (long)tid, (long)sig);
      pause_ms(100);
    }
    otrace_crash_end_by_default_action(sig);
    pause_ms(100);
  }
  _exit(128 + sig);
}

/* The thread has ended, or is a zombie (a main thread that ended while
 * other threads run). Read with plain system calls: a crashing process may
 * hold the C library's locks. */
static int thread_gone(int tid) {
  const long pid = (long)getpid();
  if (syscall(SYS_tgkill, pid, (long)tid, 0L) != 0) return errno == ESRCH;
  char path[64];
  (void)snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
  const int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  char stat[512];
  const long got = syscall(SYS_read, fd, stat, sizeof stat - 1);
  (void)syscall(SYS_close, fd);
  if (got <= 0) return 0;
  stat[got] = '\0';
  const char *close_paren = strrchr(stat, ')');
  if (close_paren == NULL || close_paren[1] != ' ') return 0;
  return close_paren[2] == 'Z' || close_paren[2] == 'X';
}

static int process_runs(long pid) {
  if (syscall(SYS_kill, pid, 0L) == 0) return 1;
  return errno != ESRCH;
}

/* What the watchdog last saw of each slot. */
struct seen {
  unsigned serial;
  long long first_ns;
};
static struct seen seen[CRASH_WATCH_SLOTS];

/* 1 when the slot, as read, calls for the process to end now. */
static int is_due(int i, long long now, int phase, int tid, long long since) {
  const long long bound = (long long)atomic_load(&bound_ms) * 1000000LL;
  const long long from = since > 0 ? since : seen[i].first_ns;
  if (tid > 0 && thread_gone(tid)) return 2;
  if (phase == CRASH_SLOT_LOGGING && now - from >= bound) return 1;
  if (phase == CRASH_SLOT_ENDING && now - seen[i].first_ns >= ENDING_GRACE_MS * 1000000LL) return 1;
  if (tid == 0 && now - seen[i].first_ns >= bound) return 1;
  return 0;
}

static void look(void) {
  const int self = (int)getpid();
  const long long now = monotonic_ns();
  for (int i = 0; i < CRASH_WATCH_SLOTS; ++i) {
    const uintptr_t thread = atomic_load(&slots[i].thread);
    if (thread == 0) continue;
    const unsigned serial = atomic_load(&slots[i].serial);
    const int pid = atomic_load(&slots[i].pid);
    if (pid != 0 && pid != self) {
      /* Left by a vfork child, which shares our memory: free it once that
       * process is gone. */
      if (!process_runs(pid) && atomic_load(&slots[i].serial) == serial) {
        uintptr_t expected = thread;
        (void)atomic_compare_exchange_strong(&slots[i].thread, &expected, 0);
      }
      continue;
    }
    if (seen[i].serial != serial || seen[i].first_ns == 0) {
      seen[i].serial = serial;
      seen[i].first_ns = now;
    }
    const int phase = atomic_load(&slots[i].phase);
    const int tid = atomic_load(&slots[i].tid);
    const int sig = atomic_load(&slots[i].sig);
    const int due = is_due(i, now, phase, tid, atomic_load(&slots[i].since_ns));
    /* Read again: the thread may have left meanwhile. */
    if (due && atomic_load(&slots[i].serial) == serial && atomic_load(&slots[i].thread) == thread) {
      end_process(sig, tid, due == 2);
    }
  }
}

static void *watch(void *unused) {
  (void)unused;
  atomic_store(&watch_ready, 1);
  futex_wake(&watch_ready);
  const struct timespec poll = {0, WATCH_POLL_MS * 1000000L};
  for (;;) {
    const unsigned word = atomic_load(&watch_word);
    if (atomic_load(&watch_quit)) return NULL;
    look();
    futex_wait(&watch_word, word, &poll);
  }
}

int otrace_crash_watchdog_start(void) {
  const int pid = (int)getpid();
  if (atomic_load(&watch_pid) == pid) return 0;
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  if (pthread_sigmask(SIG_SETMASK, &all, &before) != 0) return -1;
  /* A fork child starts with its parent's slots, which are none of its
   * own: their threads do not run here. */
  for (int i = 0; i < CRASH_WATCH_SLOTS; ++i) {
    if (atomic_load(&slots[i].pid) != pid) atomic_store(&slots[i].thread, 0);
    seen[i].serial = 0;
    seen[i].first_ns = 0;
  }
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
  atomic_store(&watch_pid, pid);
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

static void arm_timer(int sig, long pid, long tid, unsigned ms) {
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
  timer_pid = (sig_atomic_t)pid;
  timer_armed = 1;
}

int otrace_crash_bound_ran_out(int sig, const siginfo_t *info) {
  return timer_armed && sig == timer_signal && info->si_code == SI_TIMER && info->si_timerid == timer_id &&
         timer_pid == getpid();
}

/* ---- What the handler calls ----------------------------------------------------- */

void otrace_crash_bound_start(int sig, long pid, long tid) {
  if (otrace_crash_watchdog_runs_in(pid) || tid <= 0) return;
  arm_timer(sig, pid, tid, atomic_load(&bound_ms));
}

void otrace_crash_bound_end(void) {
  if (timer_armed && timer_pid == getpid()) {
    timer_armed = 0;
    (void)syscall(SYS_timer_delete, (int)timer_id);
  }
}

unsigned otrace_crash_time_bound_ms(void) { return atomic_load(&bound_ms); }

void otrace_crash_set_time_bound_ms(unsigned ms) { atomic_store(&bound_ms, ms > 0 ? ms : 1); }
