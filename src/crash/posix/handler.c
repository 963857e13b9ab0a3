/* The signal handler: one error log per crash, then the action that was
 * there before. Everything here is async-signal-safe: the message and the
 * frames live in static memory that the logging thread owns, and nothing
 * allocates, uses stdio or waits for a lock another thread holds. */
#include <errno.h>
#include <setjmp.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "crash_posix.h"
#include "crash_text.h"
#include "elf_file.h"
#include "frame_shape.h"
#include "frames.h"
#include "signal_words.h"
#include "stack_overflow.h"

/* The thread that owns the crash being logged, as its process id (high
 * half) and thread id (low half), or 0. The process id is kept because a
 * vfork child writes into its parent's memory, and a fork child starts
 * with a copy of its parent's. */
static atomic_ullong owner;

/* State of the crash being logged, owned by the thread in `owner`. */
static char message[CRASH_MESSAGE_SIZE];
static struct crash_frames frames;
static sigjmp_buf guard;
static volatile sig_atomic_t guard_armed;
static struct crash_step_out step;
/* The lines shown, and the names and modules looked up for them. */
static struct crash_frame_plan plan;
static struct crash_elf elf;
static struct crash_elf_query queries[CRASH_FRAME_LINES];
static const char *shown_paths[CRASH_FRAME_LINES];

#ifdef SYS_SECCOMP
#define CRASH_SYS_SECCOMP SYS_SECCOMP
#else
#define CRASH_SYS_SECCOMP 1
#endif

static long thread_id(void) { return (long)syscall(SYS_gettid); }

static unsigned long long owner_id(long pid, long tid) {
  return ((unsigned long long)(unsigned long)pid << 32) | (unsigned long long)(unsigned)tid;
}

/* ---- Whose turn ------------------------------------------------------------------- */

/* 1 while the process `pid`, not this one, may still be writing into our
 * memory: a vfork child that has not ended. A fork child's writes never
 * reach us, and a process that is not our child is not a vfork child. */
static int other_process_runs(long pid) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  if (syscall(SYS_waitid, P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT, NULL) != 0) return 0;
  return info.si_pid == 0;
}

/* 1 when the recorded owner can no longer release its turn: its thread has
 * ended, or it belongs to another process that no longer runs or never
 * shared our memory. */
static int owner_is_gone(unsigned long long found) {
  const long pid = (long)(found >> 32);
  const long tid = (long)(unsigned)found;
  if (pid != (long)getpid()) return !other_process_runs(pid);
  const int saved = errno;
  const int gone = syscall(SYS_tgkill, pid, tid, 0L) != 0 && errno == ESRCH;
  errno = saved;
  return gone;
}

enum turn { TURN_TAKEN, TURN_OURS_ALREADY, TURN_NEVER_CAME };

/* Takes the turn to log. A thread whose turn has not come waits while the
 * owner lives, as long as the owner's time bound allows and a little more. */
static enum turn take_turn(unsigned long long self) {
  const struct timespec moment = {0, 10L * 1000 * 1000};
  const long ticks = (long)otrace_crash_time_bound_ms() / 10 + 200;
  for (long waited = 0;; ++waited) {
    unsigned long long found = 0;
    if (atomic_compare_exchange_strong(&owner, &found, self)) return TURN_TAKEN;
    if (found == self) return TURN_OURS_ALREADY;
    if (owner_is_gone(found) && atomic_compare_exchange_strong(&owner, &found, self)) return TURN_TAKEN;
    if (waited >= ticks) return TURN_NEVER_CAME;
    (void)nanosleep(&moment, NULL);
  }
}

static void end_turn(unsigned long long self) {
  unsigned long long expected = self;
  (void)atomic_compare_exchange_strong(&owner, &expected, 0);
}

/* ---- Handing over -------------------------------------------------------------------- */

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

static int is_handler(const struct sigaction *action) {
  if (action->sa_flags & SA_SIGINFO) return action->sa_sigaction != NULL;
  return action->sa_handler != SIG_DFL && action->sa_handler != SIG_IGN;
}

static int is_ignored(const struct sigaction *action) {
  return !(action->sa_flags & SA_SIGINFO) && action->sa_handler == SIG_IGN;
}

/* Sent by another process (kill, sigqueue, a timer's or an I/O event's
 * signal), as opposed to raised by a fault or by this process itself. */
static int sent_from_outside(const siginfo_t *info) {
  if (info->si_code > 0) return 0;
  const int has_sender = info->si_code == SI_USER || info->si_code == SI_TKILL || info->si_code == SI_QUEUE;
  return !has_sender || info->si_pid != getpid();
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
    struct sigaction reset;
    memset(&reset, 0, sizeof reset);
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
 * real one, and any other signal is raised again. A host handler may leave
 * by siglongjmp, so a turn held is given back, with its bound ended, before
 * the host's handler runs. Returns 1 when the process ends as soon as the
 * handler returns, 0 when it may go on. */
static int pass_on(int sig, siginfo_t *info, void *context, unsigned long long held) {
  const struct sigaction *before = action_before(sig);
  (void)sigaction(sig, before, NULL);
  if (is_handler(before)) {
    if (held != 0) {
      guard_armed = 0;
      otrace_crash_bound_end();
      end_turn(held);
    }
    call_host_handler(before, sig, info, context);
    return 0;
  }
  if (otrace_crash_signal_is_fault(sig, info->si_code)) return 1;
  raise_here(sig);
  return 0;
}

/* ---- The log --------------------------------------------------------------------------- */

/* A SIGSEGV in the guard area below the crashed thread's stack. Read before
 * the context is changed to step out of a call through a bad pointer. */
static int is_stack_overflow(int sig, const siginfo_t *info, const void *context) {
  if (sig != SIGSEGV || info->si_code <= 0) return 0;
  const uintptr_t sp = otrace_crash_stack_pointer(context);
  uintptr_t low = 0;
  uintptr_t high = 0;
  if (sp == 0 || !otrace_crash_find_stack(sp, &low, &high)) return 0;
  return otrace_crash_is_stack_overflow((uintptr_t)info->si_addr, sp, low, high);
}

static void put_header(struct crash_text *text, int sig, const siginfo_t *info, uintptr_t pc, int overflow) {
  otrace_crash_text_put(text, "Crash: ");
  otrace_crash_text_put(text, otrace_crash_signal_name(sig));
  const char *words = overflow ? "stack overflow" : otrace_crash_signal_code_words(sig, info->si_code);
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
 * ruins) ends that step with what it found so far. A jump to an address
 * where no code is (a call through a NULL or wild pointer) faults on the
 * jump target itself: the frames then go on from the caller, found by
 * stepping the context out of that call while the unwinder reads it. */
static void capture_frames(int sig, const siginfo_t *info, void *context, uintptr_t pc) {
  frames.count = 0;
  frames.missing_at = 0;
  frames.missing = 0;
  step.stepped = 0;
  const int jumped_nowhere = sig == SIGSEGV && info->si_code > 0 && (uintptr_t)info->si_addr == pc;
  if (sigsetjmp(guard, 0) == 0) {
    guard_armed = 1;
    uintptr_t from = pc;
    if (jumped_nowhere && otrace_crash_step_out(context, &step)) {
      otrace_crash_frames_add(&frames, pc);
      from = (uintptr_t)otrace_crash_program_counter(context);
    }
    otrace_crash_frames_capture(&frames, from);
  }
  guard_armed = 0;
  otrace_crash_step_back(context, &step);
  if (frames.count == 0) otrace_crash_frames_add(&frames, pc);
  if (sigsetjmp(guard, 0) == 0) {
    guard_armed = 1;
    otrace_crash_frames_find_modules(&frames);
  }
  guard_armed = 0;
}

/* Names the first frame of each line shown. A return address (every frame
 * after the crash site but those a signal interrupted) is looked up less
 * one, so that the name is the caller's, the call being the instruction
 * before it. */
static void name_lines(void) {
  for (int i = 0; i < plan.spans; ++i) {
    const int at = plan.span[i].at;
    const int is_return = plan.span[i].index > 0 && frames.mark[at] != CRASH_FRAME_INTERRUPTED;
    shown_paths[i] = frames.module[at];
    queries[i].address = frames.offset[at] - (is_return && frames.offset[at] > 0 ? 1 : 0);
    queries[i].skip = 0;
  }
  otrace_crash_elf_name_frames(&elf, shown_paths, queries, plan.spans);
}

/* Room kept for the module lines that follow the frame lines. */
static size_t module_lines_room(void) {
  size_t room = 0;
  for (int i = 0; i < plan.spans; ++i) {
    if (!otrace_crash_module_is_first(shown_paths, i)) continue;
    const size_t path = strlen(shown_paths[i]);
    room += sizeof "\nModule:  build-id " + (path < CRASH_MODULE_SHOWN ? path : CRASH_MODULE_SHOWN) + 40;
  }
  return room;
}

static int put_line(struct crash_text *text, int i, size_t reserve, unsigned lines_left) {
  const int at = plan.span[i].at;
  struct crash_frame_line line;
  line.index = plan.span[i].index;
  line.repeat = plan.span[i].count;
  line.address = frames.address[at];
  line.module = frames.module[at];
  line.offset = frames.offset[at];
  line.name = queries[i].found ? queries[i].name : NULL;
  line.name_offset = queries[i].name_offset + (queries[i].address != frames.offset[at] ? 1 : 0);
  line.replaced = frames.replaced[at];
  line.mark = frames.mark[at];
  return otrace_crash_text_put_frame_line(text, &line, otrace_crash_text_share(text, reserve, lines_left));
}

/* The frame lines as planned, then one line per module they name. */
static void put_frames(struct crash_text *text) {
  otrace_crash_frames_shape_marked(frames.address, frames.mark, frames.count, frames.missing_at, frames.missing,
                                   &plan);
  name_lines();
  const size_t reserve = module_lines_room();
  unsigned lines_left = (unsigned)plan.spans + (plan.left_out_before >= 0 ? 1u : 0u);
  int shown = 0;
  for (; shown < plan.spans; ++shown) {
    if (shown == plan.left_out_before) {
      (void)otrace_crash_text_put_left_out(text, plan.left_out);
      --lines_left;
    }
    if (!put_line(text, shown, reserve, lines_left--)) break;
  }
  if (shown == plan.spans && plan.left_out_before == plan.spans) {
    (void)otrace_crash_text_put_left_out(text, plan.left_out);
  }
  otrace_crash_elf_put_modules(text, shown_paths, shown, &elf);
}

static void log_crash(int sig, const siginfo_t *info, void *context) {
  const uintptr_t pc = (uintptr_t)otrace_crash_program_counter(context);
  struct crash_text text;
  otrace_crash_text_init(&text, message, sizeof message);
  put_header(&text, sig, info, pc, is_stack_overflow(sig, info, context));
  capture_frames(sig, info, context, pc);
  put_frames(&text);
  otrace_crash_folder_write_log(message);
}

/* ---- The handler ------------------------------------------------------------------------- */

/* A signal while this thread is already logging. */
static void on_nested_signal(int sig, siginfo_t *info, void *context, unsigned long long self) {
  /* A system call of the log refused by a seccomp filter: the call fails and
   * the log goes on, and the process still ends by the crash's signal. */
  if (sig == SIGSYS && info->si_code == CRASH_SYS_SECCOMP) return;
  if (guard_armed) {
    /* A fault while reading frames: that step ends here. */
    guard_armed = 0;
    siglongjmp(guard, 1);
  }
  /* A fault inside the handler, or inside what it called, is passed on
   * without a log. */
  (void)pass_on(sig, info, context, self);
}

static void handle(int sig, siginfo_t *info, void *context) {
  if (otrace_crash_bound_ran_out(sig, info)) {
    otrace_crash_end_by_default_action(sig);
    return;
  }
  /* What the host ignores, another process cannot make a crash of. */
  if (sent_from_outside(info) && is_ignored(action_before(sig))) return;

  const unsigned long long self = owner_id((long)getpid(), thread_id());
  switch (take_turn(self)) {
    case TURN_OURS_ALREADY:
      on_nested_signal(sig, info, context, self);
      return;
    case TURN_NEVER_CAME:
      (void)pass_on(sig, info, context, 0);
      return;
    case TURN_TAKEN:
      break;
  }
  otrace_crash_bound_start(sig);
  log_crash(sig, info, context);
  otrace_crash_bound_end();
  /* When the process is about to end, other crashing threads keep waiting:
   * one crash, one log. */
  if (!pass_on(sig, info, context, self)) end_turn(self);
}

void otrace_crash_on_signal(int sig, siginfo_t *info, void *context) {
  const int saved_errno = errno;
  handle(sig, info, context);
  errno = saved_errno;
}
