/* The signal handler: the host's own handler first, then, when the crash
 * leaves the host's hands, one error log and the end the host meant.
 * Everything here is async-signal-safe: the message and the frames live in
 * static memory that the logging thread owns, and nothing allocates, uses
 * stdio or waits for a lock another thread holds.
 *
 * A handler that was there before ours belongs to the host (a runtime, a
 * garbage collector, a sandbox's call emulation, its own crash report), so
 * it runs first, as the kernel would have run it (host_call.c). What it
 * does decides what follows:
 *   - it recovers (fixes the cause and returns, changes the context and
 *     returns, or leaves by siglongjmp): nothing is written, and the handler
 *     stays for the next fault;
 *   - it hands the crash on (resets the action and returns, raises the
 *     signal, calls abort(), calls the handler it saved, which is ours, or
 *     returns leaving the same fault to come straight back): the crash is
 *     logged once, and the process ends the way the host's handler meant;
 *   - it ends the process itself: its own report stands, and we write
 *     nothing.
 * With no handler before ours, the crash is logged and the process ends by
 * the signal's default action.
 *
 * A thread shows itself to the watchdog (time_bound.c) before its first
 * system call, and no call on the way to the log can act on a pending
 * cancellation: the bound holds for threads that a sandbox kills at their
 * first call, and for threads with a cancel pending. */
#include <errno.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include "crash_posix.h"
#include "crash_text.h"
#include "elf_file.h"
#include "frame_shape.h"
#include "frames.h"
#include "signal_words.h"
#include "stack_overflow.h"

/* The thread writing the log: its watch slot plus one, or 0. The slot holds
 * its thread, process and thread ids. A vfork child writes into its
 * parent's memory, and a fork child starts with a copy of it, so the
 * process id is checked as well. */
static atomic_int turn;
/* Taken by a thread that could get no slot (every one in use). */
#define TURN_WITHOUT_SLOT (CRASH_WATCH_SLOTS + 1)

/* State of the crash being logged, owned by the thread that has the turn. */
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

/* Where each thread is in the handler. Initial-exec, so that reading it in
 * a signal handler never allocates, also in a library loaded by dlopen. */
enum phase {
  PHASE_IDLE,
  PHASE_OURS,    /* our own work, before or after a host's handler */
  PHASE_HOST,    /* the host's handler runs, called by us */
  PHASE_LOGGING, /* this thread has the turn and writes the log */
  PHASE_ENDING   /* the log is written: the process is to end */
};

struct thread_state {
  int tid; /* this thread's id, once known; 0 until then */
  int phase;
  int slot;         /* the watch slot held, plus one; 0 for none */
  long phase_pid;   /* the process that set PHASE_LOGGING or PHASE_ENDING */
  /* The signal given to the host's handler that runs now. */
  int host_sig;
  int host_logged; /* logged while the host's handler ran */
  /* A fault that the host's handler returned from leaving its cause and the
   * registers as they were: the same fault comes straight back. */
  int back_sig;
  int back_code;
  uintptr_t back_addr;
  uint64_t back_digest;
  /* Set while this thread reads memory that may fault. */
  sigjmp_buf *probe;
  /* The system refuses this thread's calls wholesale (a sandbox's filter):
   * even sigreturn may fail. */
  int refused;
  int waited; /* for the watchdog, once */
};
static __thread struct thread_state me __attribute__((tls_model("initial-exec")));

/* The seccomp code of SIGSYS, which the C library's headers may not name. */
#define CRASH_SYS_SECCOMP 1

static long thread_id(void) { return (long)syscall(SYS_gettid); }
static long process_id(void) { return (long)syscall(SYS_getpid); }

void otrace_crash_note_thread(void) {
  const long tid = thread_id();
  if (tid > 0) me.tid = (int)tid;
}

void otrace_crash_forget_thread(void) { memset(&me, 0, sizeof me); }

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

/* 1 when the turn's holder can no longer give it back: its thread has
 * ended, it belongs to another process that no longer runs or never shared
 * our memory, or it is this very thread, left over from a vfork child. */
static int owner_is_gone(int found, uintptr_t self, long pid) {
  if (found > CRASH_WATCH_SLOTS) return 0;
  const int slot = found - 1;
  const uintptr_t thread = otrace_crash_slot_thread(slot);
  const long owner_pid = otrace_crash_slot_pid(slot);
  const long owner_tid = otrace_crash_slot_tid(slot);
  if (thread == 0) return 1;
  if (owner_pid == 0) return 0;
  if (owner_pid != pid) return !other_process_runs(owner_pid);
  if (thread == self) return 1;
  return owner_tid > 0 && syscall(SYS_tgkill, pid, owner_tid, 0L) != 0 && errno == ESRCH;
}

enum turn { TURN_TAKEN, TURN_NEVER_CAME };

/* Takes the turn to log. A thread whose turn has not come waits while the
 * owner lives, as long as the owner's time bound allows and a little more:
 * by then the watchdog has ended the process. Sleeps with the raw system
 * call, which no pending cancellation acts on. */
static enum turn take_turn(int mine, uintptr_t self, long pid) {
  const struct timespec moment = {0, 10L * 1000 * 1000};
  const long ticks = (long)otrace_crash_time_bound_ms() / 10 + 200;
  for (long waited = 0;; ++waited) {
    int found = 0;
    if (atomic_compare_exchange_strong(&turn, &found, mine)) return TURN_TAKEN;
    if (owner_is_gone(found, self, pid) && atomic_compare_exchange_strong(&turn, &found, mine)) return TURN_TAKEN;
    if (waited >= ticks) return TURN_NEVER_CAME;
    (void)syscall(SYS_nanosleep, &moment, NULL);
  }
}

static void end_turn(int mine) {
  int expected = mine;
  (void)atomic_compare_exchange_strong(&turn, &expected, 0);
}

/* ---- The host's action ----------------------------------------------------------------- */

static struct sigaction *action_before(int sig) {
  for (int i = 0; i < CRASH_SIGNAL_COUNT; ++i) {
    if (otrace_crash_signals[i] == sig) return &otrace_crash_previous[i];
  }
  return NULL;
}

static int is_handler(const struct sigaction *action) {
  if (action == NULL) return 0;
  if (action->sa_flags & SA_SIGINFO) return action->sa_sigaction != NULL;
  return action->sa_handler != SIG_DFL && action->sa_handler != SIG_IGN;
}

static int is_ignored(const struct sigaction *action) {
  return action != NULL && !(action->sa_flags & SA_SIGINFO) && action->sa_handler == SIG_IGN;
}

static int action_is_ours(int sig) {
  struct sigaction now;
  if (sigaction(sig, NULL, &now) != 0) return 1;
  return (now.sa_flags & SA_SIGINFO) && now.sa_sigaction == otrace_crash_on_signal;
}

/* Takes the signal when it is pending (it is blocked): 1 when it was. This
 * runs after the host's handler, before cancellation is turned off for the
 * log, so the take is the raw system call: the C library's sigtimedwait is
 * a cancellation point, which a pending cancel would unwind the thread
 * from, out of the handler and with no log. */
static int take_pending(int sig) {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0 || sigismember(&pending, sig) != 1) return 0;
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  const struct timespec now = {0, 0};
  (void)syscall(SYS_rt_sigtimedwait, &only, NULL, &now, (size_t)(_NSIG / 8));
  return 1;
}

/* SIGPIPE and SIGXFSZ that the log's writes raised (standard error a pipe
 * with no reader, a file size limit): held while it ran, they would end the
 * process the moment the handler returns. When the crash goes on to an
 * action the host put in place, they are taken, unless they were pending
 * before the log. */
static void take_raised_by_log(const sigset_t *pending_before) {
  static const int kRaisedByWrites[] = {SIGPIPE, SIGXFSZ};
  for (size_t i = 0; i < sizeof kRaisedByWrites / sizeof kRaisedByWrites[0]; ++i) {
    if (sigismember(pending_before, kRaisedByWrites[i]) != 1) (void)take_pending(kRaisedByWrites[i]);
  }
}

static void change_mask(int how, int sig) {
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  (void)sigprocmask(how, &only, NULL);
}

/* 1 when the calling thread blocks sig now. */
static int blocks_now(int sig) {
  sigset_t now;
  sigemptyset(&now);
  return sigprocmask(SIG_BLOCK, NULL, &now) == 0 && sigismember(&now, sig) == 1;
}

/* Sent by another process (kill, sigqueue, a timer's or an I/O event's
 * signal), as opposed to raised by a fault or by this process itself. */
static int sent_from_outside(const siginfo_t *info, long pid) {
  if (info->si_code > 0) return 0;
  const int has_sender = info->si_code == SI_USER || info->si_code == SI_TKILL || info->si_code == SI_QUEUE;
  return !has_sender || info->si_pid != pid;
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
  otrace_crash_frames_shape(frames.address, frames.mark, frames.count, frames.missing_at, frames.missing,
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

/* ---- Reading memory that may fault --------------------------------------------------- */

/* Reads one byte at address, or for a write touches it with an atomic add
 * of nothing, which leaves it as it is whoever else writes there. Returns 1
 * when that faulted: the handler, entered again on this thread, jumps back
 * here. */
static int probe_faults(uintptr_t address, enum crash_access access) {
  sigjmp_buf jump;
  volatile int faulted = 0;
  if (sigsetjmp(jump, 0) == 0) {
    me.probe = &jump;
    volatile unsigned char *byte = (volatile unsigned char *)address; /* NOLINT(performance-no-int-to-ptr) */
    if (access == CRASH_ACCESS_WRITE) {
#if defined(__x86_64__) || defined(__i386__)
      __asm__ volatile("lock orb $0, %0" : "+m"(*byte) : : "memory");
#else
      (void)__atomic_fetch_add(byte, 0, __ATOMIC_SEQ_CST);
#endif
    } else {
      (void)*byte;
    }
  } else {
    faulted = 1;
  }
  me.probe = NULL;
  return faulted;
}

/* Whether a fault would happen again, as it did, if the same instruction
 * ran again now: its address is still out of reach (a fault of memory), or
 * nothing could have changed its outcome (the same registers, for a
 * division, an illegal instruction or a protection fault). */
static int fault_would_recur(int sig, const siginfo_t *info, const void *context) {
  if ((sig != SIGSEGV && sig != SIGBUS) || info->si_code == SI_KERNEL) return 1;
  enum crash_access access = otrace_crash_fault_access(context);
  if (access != CRASH_ACCESS_WRITE) access = CRASH_ACCESS_READ;
  return probe_faults((uintptr_t)info->si_addr, access);
}

/* 1 when this entry is the fault the host's handler returned from, straight
 * back. Checked, and forgotten, on every entry. */
static int fault_came_back(int sig, const siginfo_t *info, const void *context) {
  const int back = me.back_sig == sig && me.back_code == info->si_code &&
                   me.back_addr == (uintptr_t)info->si_addr && me.back_digest == otrace_crash_context_digest(context);
  me.back_sig = 0;
  return back;
}

/* ---- Ending ---------------------------------------------------------------------------- */

static void claim_slot(int sig) {
  if (me.slot != 0) return;
  me.slot = otrace_crash_slot_claim((uintptr_t)pthread_self(), me.tid, sig) + 1;
}

static void leave_slot(void) {
  otrace_crash_slot_release(me.slot - 1);
  me.slot = 0;
}

static void set_phase(enum phase phase, enum crash_slot_phase slot_phase) {
  me.phase = phase;
  if (phase == PHASE_LOGGING || phase == PHASE_ENDING) {
    me.phase_pid = process_id();
    if (me.phase_pid < 0) me.refused = 1;
  }
  otrace_crash_slot_set_phase(me.slot - 1, slot_phase);
}

/* Where the system refuses this thread's calls wholesale (a filter that
 * allows little more than read and write), returning is no way out: a
 * refused sigreturn runs on into code never meant to run. The watchdog is
 * given its grace to end the process by the crash's signal; should its
 * calls be refused as well, the fault is made again here, on this stack,
 * until no stack is left, which the kernel ends by SIGSEGV. */
static void end_without_calls(void) {
  if (!me.waited) {
    me.waited = 1;
    struct timespec start;
    struct timespec now;
    const int timed = clock_gettime(CLOCK_MONOTONIC, &start) == 0;
    for (unsigned long spin = 0; spin < 4000000000ul; ++spin) {
      if (timed && clock_gettime(CLOCK_MONOTONIC, &now) == 0 &&
          (now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) > 1000000000L) {
        break;
      }
    }
  }
  for (;;) *(volatile int *)0 = 0; /* NOLINT(clang-analyzer-core.NullDereference) */
}

/* The process ends by the crash's signal, as it would have without us. A
 * fault is left to happen again when the handler returns, so that the core
 * dump shows the real one: with its signal blocked in the context that
 * sigreturn puts back, the kernel takes the default action at once, with no
 * system call needed (a sandbox may refuse sigaction). SIGPIPE and SIGXFSZ,
 * which the log may have raised on this thread (stderr a pipe with no
 * reader, a file size limit), stay blocked so that they cannot end it
 * first. A signal raised or sent is raised again with its default action.
 * The watchdog ends the process should neither happen. */
static void end_as_meant(int sig, const siginfo_t *info, void *context) {
  set_phase(PHASE_ENDING, CRASH_SLOT_ENDING);
  if (me.refused) end_without_calls();
  if (otrace_crash_signal_is_fault(sig, info->si_code)) {
    sigset_t *mask = &((ucontext_t *)context)->uc_sigmask;
    (void)sigaddset(mask, sig);
    (void)sigaddset(mask, SIGPIPE);
    (void)sigaddset(mask, SIGXFSZ);
    return;
  }
  if (otrace_crash_set_default_action(sig) == 0) otrace_crash_raise_here(sig);
}

/* Takes the turn, writes the log, and ends the process; or, when the host's
 * handler gave the crash to an action of its own (give_back), gives the
 * turn back and returns to let that action take it. */
static void log_and_end(int sig, siginfo_t *info, void *context, int give_back) {
  int cancel = PTHREAD_CANCEL_ENABLE;
  (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel);
  claim_slot(sig);
  const long pid = process_id();
  const long tid = thread_id();
  /* A refused id is none: the watchdog takes the slot for this process's. */
  otrace_crash_slot_set_ids(me.slot - 1, pid > 0 ? (int)pid : 0, tid > 0 ? (int)tid : -1);
  set_phase(PHASE_OURS, CRASH_SLOT_WAITING);
  const int mine = me.slot != 0 ? me.slot : TURN_WITHOUT_SLOT;
  if (take_turn(mine, (uintptr_t)pthread_self(), pid) == TURN_NEVER_CAME) {
    end_as_meant(sig, info, context);
    return;
  }
  set_phase(PHASE_LOGGING, CRASH_SLOT_LOGGING);
  otrace_crash_bound_start(sig, pid, tid);
  sigset_t pending_before;
  sigemptyset(&pending_before);
  if (give_back) (void)sigpending(&pending_before);
  log_crash(sig, info, context);
  if (give_back) {
    take_raised_by_log(&pending_before);
    otrace_crash_bound_end();
    end_turn(mine);
    me.phase = PHASE_OURS;
    (void)pthread_setcancelstate(cancel, NULL);
    return;
  }
  /* The bound stays armed until the process has ended, and the turn stays
   * taken: one crash, one log. */
  end_as_meant(sig, info, context);
}

/* ---- The host's handler first ------------------------------------------------------------ */

enum host_outcome {
  HOST_RECOVERED,   /* the host went on: nothing to write */
  HOST_HANDED_ON,   /* log, then end */
  HOST_TO_ITS_OWN,  /* log, then leave it to the action the host put in place */
  HOST_LOGGED,      /* logged while the host's handler ran: end */
  HOST_NOT_CALLED   /* the stack it asked for had no room: log, then end */
};

static enum host_outcome run_host_handler(struct sigaction *before, int sig, siginfo_t *info, void *context,
                                          int *leave_errno, int *raised) {
  const struct sigaction action = *before;
  /* The kernel would have reset the action for good: later crashes by this
   * signal go to the default action, after the log. */
  if (action.sa_flags & SA_RESETHAND) {
    memset(before, 0, sizeof *before);
    before->sa_handler = SIG_DFL;
  }
  me.host_sig = sig;
  me.host_logged = 0;
  const uint64_t digest = otrace_crash_context_digest(context);

  struct crash_host_call call;
  call.action = &action;
  call.sig = sig;
  call.info = info;
  call.context = context;
  call.errno_at_fault = *leave_errno;
  call.errno_after = *leave_errno;
  call.probe = probe_faults;
  /* The host's handler may never come back (siglongjmp): nothing of ours
   * stays held while it runs. */
  me.phase = PHASE_HOST;
  leave_slot();
  const int called = otrace_crash_call_host(&call);
  me.phase = PHASE_OURS;
  claim_slot(sig);
  if (!called) return HOST_NOT_CALLED;
  *leave_errno = call.errno_after;
  /* A signal the host's handler raised (it was blocked) is taken now, so
   * that the log runs with the signal unblocked as usual. */
  *raised = take_pending(sig);
  change_mask(SIG_UNBLOCK, sig);
  if (me.host_logged) return HOST_LOGGED;
  if (!action_is_ours(sig)) return HOST_TO_ITS_OWN;
  if (*raised) return HOST_HANDED_ON;
  /* abort() goes on to end the process with the default action once a
   * handler returns; ours would not see that second signal. */
  if (sig == SIGABRT) return HOST_HANDED_ON;
  if (otrace_crash_signal_is_fault(sig, info->si_code) && otrace_crash_context_digest(context) == digest &&
      fault_would_recur(sig, info, context)) {
    me.back_sig = sig;
    me.back_code = info->si_code;
    me.back_addr = (uintptr_t)info->si_addr;
    me.back_digest = digest;
  }
  return HOST_RECOVERED;
}

/* ---- The handler ------------------------------------------------------------------------- */

/* A signal while this thread writes the log. */
static void on_signal_while_logging(int sig, siginfo_t *info, void *context) {
  /* A system call of the log refused by a seccomp filter: the call fails and
   * the log goes on, and the process still ends by the crash's signal. */
  if (sig == SIGSYS && info->si_code == CRASH_SYS_SECCOMP) return;
  if (guard_armed) {
    /* A fault while reading frames: that step ends here. */
    guard_armed = 0;
    siglongjmp(guard, 1);
  }
  /* A fault inside the log ends the process by its own signal, without the
   * rest of the log. */
  end_as_meant(sig, info, context);
}

/* 1 when the phase this thread is in is really its own, and not left in
 * our memory by a vfork child. */
static int phase_holds(void) {
  switch (me.phase) {
    case PHASE_LOGGING:
    case PHASE_ENDING:
      return me.phase_pid == process_id();
    default:
      return me.phase != PHASE_IDLE;
  }
}

static void handle(int sig, siginfo_t *info, void *context, int *leave_errno) {
  if (me.probe != NULL && (sig == SIGSEGV || sig == SIGBUS)) {
    sigjmp_buf *probe = me.probe;
    me.probe = NULL;
    siglongjmp(*probe, 1);
  }
  if (otrace_crash_bound_ran_out(sig, info)) {
    otrace_crash_end_by_default_action(sig);
    return;
  }

  if (me.phase == PHASE_HOST) {
    /* Entered again while the host's handler runs: from a signal inside it
     * (its abort(), a fault of its own), or called by it (the handler it
     * saved is ours, after a second install). The crash has left the host's
     * hands. A handler that left by siglongjmp put back a mask without the
     * signal, which it runs with: that phase is over. */
    claim_slot(sig);
    if (blocks_now(me.host_sig)) {
      me.host_logged = 1;
      log_and_end(sig, info, context, 0);
      return;
    }
    leave_slot();
    me.phase = PHASE_IDLE;
  }
  if (phase_holds()) {
    switch (me.phase) {
      case PHASE_LOGGING:
        on_signal_while_logging(sig, info, context);
        return;
      case PHASE_ENDING:
        end_as_meant(sig, info, context);
        return;
      default:
        /* Inside our own work: a call refused by a filter fails; anything
         * else is a crash of the handler itself. */
        if (sig == SIGSYS && info->si_code == CRASH_SYS_SECCOMP) return;
        log_and_end(sig, info, context, 0);
        return;
    }
  }

  /* A new entry, seen by the watchdog before any system call: with the
   * thread's id when it is known already, so that the watchdog can tell
   * should a filter kill the thread at its first call. */
  me.phase = PHASE_OURS;
  me.slot = 0;
  claim_slot(sig);
  if (me.tid == 0) {
    const long tid = thread_id();
    me.tid = tid > 0 ? (int)tid : 0;
    otrace_crash_slot_set_ids(me.slot - 1, 0, tid > 0 ? (int)tid : -1);
  }

  struct sigaction *before = action_before(sig);
  /* What the host ignores, another process cannot make a crash of. */
  if (info->si_code <= 0 && is_ignored(before) && sent_from_outside(info, process_id())) {
    leave_slot();
    me.phase = PHASE_IDLE;
    return;
  }
  if (!fault_came_back(sig, info, context) && is_handler(before)) {
    int raised = 0;
    switch (run_host_handler(before, sig, info, context, leave_errno, &raised)) {
      case HOST_RECOVERED:
        leave_slot();
        me.phase = PHASE_IDLE;
        return;
      case HOST_TO_ITS_OWN:
        log_and_end(sig, info, context, 1);
        leave_slot();
        me.phase = PHASE_IDLE;
        /* The signal the host raised goes, once we return, to the action it
         * put in place. */
        if (raised) {
          change_mask(SIG_BLOCK, sig);
          (void)syscall(SYS_tgkill, process_id(), thread_id(), (long)sig);
        }
        return;
      case HOST_LOGGED:
        end_as_meant(sig, info, context);
        return;
      case HOST_HANDED_ON:
      case HOST_NOT_CALLED:
        break;
    }
  }
  log_and_end(sig, info, context, 0);
}

void otrace_crash_on_signal(int sig, siginfo_t *info, void *context) {
  int leave_errno = errno;
  handle(sig, info, context, &leave_errno);
  errno = leave_errno;
}
