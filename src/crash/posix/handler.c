/* The signal handler: one error log per crash, then the action that was
 * there before. Everything here is async-signal-safe: the message and the
 * frames live in static memory that the logging thread owns, and nothing
 * allocates, uses stdio or waits for a lock another thread holds. */
#include <errno.h>
#include <setjmp.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "crash_posix.h"
#include "crash_text.h"
#include "frames.h"
#include "otrace.h"
#include "signal_words.h"

/* How long the handler's own work may take before the process is ended by
 * the default action of the signal that crashed it. */
#define CRASH_TIME_BOUND_SECONDS 10

/* The thread id of the thread inside the handler, or 0. */
static atomic_long owner;

/* State of the crash being logged, owned by the thread in `owner`. */
static char message[CRASH_MESSAGE_SIZE];
static struct crash_frames frames;
static sigjmp_buf guard;
static volatile sig_atomic_t guard_armed;
static volatile sig_atomic_t crash_signal;
static struct sigaction alarm_before;
static unsigned alarm_seconds_before;
static sigset_t mask_at_entry;

static long thread_id(void) { return (long)syscall(SYS_gettid); }

static void raise_here(int sig) {
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  (void)sigprocmask(SIG_UNBLOCK, &only, NULL);
  (void)syscall(SYS_tgkill, (long)getpid(), thread_id(), (long)sig);
}

static const struct sigaction *action_before(int sig) {
  static struct sigaction default_action; /* zero: SIG_DFL, no flags */
  for (int i = 0; i < CRASH_SIGNAL_COUNT; ++i) {
    if (otrace_crash_signals[i] == sig) return &otrace_crash_previous[i];
  }
  return &default_action;
}

/* Calls a handler the host had installed, as the kernel would have: with its
 * mask, and reset first if it asked for SA_RESETHAND. */
static void call_host_handler(const struct sigaction *before, int sig, siginfo_t *info, void *context) {
  sigset_t mask;
  sigset_t saved;
  mask = before->sa_mask;
  if (!(before->sa_flags & SA_NODEFER)) sigaddset(&mask, sig);
  (void)sigprocmask(SIG_BLOCK, &mask, &saved);
  if (before->sa_flags & SA_RESETHAND) {
    struct sigaction reset = {0};
    reset.sa_handler = SIG_DFL;
    (void)sigaction(sig, &reset, NULL);
  }
  if (before->sa_flags & SA_SIGINFO) {
    before->sa_sigaction(sig, info, context);
  } else {
    before->sa_handler(sig);
  }
  (void)sigprocmask(SIG_SETMASK, &saved, NULL);
}

/* Hands the signal to the action that was there before ours, which stays in
 * place from now on: a handler is called; otherwise a fault is left to
 * happen again when the handler returns, so that the core dump shows the
 * real one, and any other signal is raised again. Returns 1 when the process
 * ends as soon as the handler returns, 0 when it may go on. */
static int pass_on(int sig, siginfo_t *info, void *context) {
  const struct sigaction *before = action_before(sig);
  (void)sigaction(sig, before, NULL);
  const int has_handler = (before->sa_flags & SA_SIGINFO) ? before->sa_sigaction != NULL
                                                          : before->sa_handler != SIG_DFL && before->sa_handler != SIG_IGN;
  if (has_handler) {
    call_host_handler(before, sig, info, context);
    return 0;
  }
  if (otrace_crash_signal_is_fault(sig, info->si_code)) return 1;
  raise_here(sig);
  return 0;
}

/* The time bound ran out: end the process by the crash signal's default
 * action, as if no handler had been there. */
static void on_time_bound(int unused) {
  (void)unused;
  const int sig = crash_signal;
  struct sigaction default_action = {0};
  default_action.sa_handler = SIG_DFL;
  (void)sigaction(sig, &default_action, NULL);
  raise_here(sig);
  _exit(128 + sig);
}

static void start_time_bound(int sig) {
  crash_signal = sig;
  struct sigaction bound = {0};
  bound.sa_handler = on_time_bound;
  bound.sa_flags = SA_ONSTACK | SA_NODEFER;
  (void)sigaction(SIGALRM, &bound, &alarm_before);
  alarm_seconds_before = alarm(CRASH_TIME_BOUND_SECONDS);
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  (void)sigprocmask(SIG_UNBLOCK, &alarm_only, &mask_at_entry);
}

static void end_time_bound(void) {
  (void)alarm(0);
  (void)sigaction(SIGALRM, &alarm_before, NULL);
  if (alarm_seconds_before != 0) (void)alarm(alarm_seconds_before);
  (void)sigprocmask(SIG_SETMASK, &mask_at_entry, NULL);
}

static void put_header(struct crash_text *text, int sig, const siginfo_t *info, uintptr_t pc) {
  otrace_crash_text_put(text, "Crash: ");
  otrace_crash_text_put(text, otrace_crash_signal_name(sig));
  const char *words = otrace_crash_signal_code_words(sig, info->si_code);
  otrace_crash_text_put(text, " (");
  if (words != NULL) {
    otrace_crash_text_put(text, words);
  } else {
    otrace_crash_text_put(text, "code ");
    otrace_crash_text_put_dec(text, (unsigned long long)(unsigned)info->si_code);
  }
  if (info->si_code == SI_USER || info->si_code == SI_TKILL || info->si_code == SI_QUEUE) {
    otrace_crash_text_put(text, " from process ");
    otrace_crash_text_put_dec(text, (unsigned long long)info->si_pid);
  }
  otrace_crash_text_put(text, ")");
  if (otrace_crash_signal_is_fault(sig, info->si_code) && info->si_code != SI_KERNEL) {
    otrace_crash_text_put(text, "\nFault address: ");
    otrace_crash_text_put_hex(text, (uintptr_t)info->si_addr);
  }
  otrace_crash_text_put(text, "\nProgram counter: ");
  otrace_crash_text_put_hex(text, pc);
  otrace_crash_text_put(text, "\nThread: ");
  otrace_crash_text_put_dec(text, (unsigned long long)thread_id());
}

/* A fault while reading frames or module headers (a stack or a mapping in
 * ruins) ends that step with what it found so far. */
static void capture_frames(uintptr_t pc) {
  frames.count = 0;
  if (sigsetjmp(guard, 0) == 0) {
    guard_armed = 1;
    otrace_crash_frames_capture(&frames, pc);
  }
  guard_armed = 0;
  if (frames.count == 0) {
    frames.address[0] = pc;
    frames.module[0][0] = '\0';
    frames.count = 1;
  }
  if (sigsetjmp(guard, 0) == 0) {
    guard_armed = 1;
    otrace_crash_frames_find_modules(&frames);
  }
  guard_armed = 0;
}

static void log_crash(int sig, const siginfo_t *info, const void *context) {
  const uintptr_t pc = (uintptr_t)otrace_crash_program_counter(context);
  struct crash_text text;
  otrace_crash_text_init(&text, message, sizeof message);
  put_header(&text, sig, info, pc);
  capture_frames(pc);
  for (int i = 0; i < frames.count; ++i) {
    if (!otrace_crash_text_put_frame(&text, i, frames.address[i], frames.module[i], frames.offset[i])) break;
  }
  OErrr("%s", message);
}

/* Another thread is logging its crash: wait for it, as long as its time
 * bound allows and a little more. Returns 0 when the wait ran out. */
static int wait_for_other_thread(long *expected, long self) {
  const struct timespec moment = {0, 10L * 1000 * 1000};
  for (int waited = 0; waited < (CRASH_TIME_BOUND_SECONDS + 2) * 100; ++waited) {
    (void)nanosleep(&moment, NULL);
    *expected = 0;
    if (atomic_compare_exchange_strong(&owner, expected, self)) return 1;
  }
  return 0;
}

void otrace_crash_on_signal(int sig, siginfo_t *info, void *context) {
  const int saved_errno = errno;
  const long self = thread_id();
  long expected = 0;
  if (!atomic_compare_exchange_strong(&owner, &expected, self)) {
    if (expected == self && guard_armed) {
      /* A fault while reading frames: that step ends here. */
      guard_armed = 0;
      siglongjmp(guard, 1);
    }
    /* A fault inside the handler, or inside a handler it called, is passed
     * on without a log; so is a crash whose turn never came. */
    if (expected == self || !wait_for_other_thread(&expected, self)) {
      (void)pass_on(sig, info, context);
      errno = saved_errno;
      return;
    }
  }
  start_time_bound(sig);
  log_crash(sig, info, context);
  end_time_bound();
  /* When the process is about to end, other crashing threads keep waiting:
   * one crash, one log. */
  if (!pass_on(sig, info, context)) atomic_store(&owner, 0);
  errno = saved_errno;
}
