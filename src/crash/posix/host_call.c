/* Calling a handler that the host installed before ours, as the kernel would
 * have called it had we not been there: with the mask it asked for plus the
 * signal (also under SA_NODEFER, so that a signal it raises stays pending
 * where the caller can see it), errno as it was at the fault, and on the
 * stack it asked for.
 *
 * The stack is the delicate part. Our handler runs on the thread's
 * alternate stack; a host handler without SA_ONSTACK expects the stack that
 * was interrupted, and may need all of it (a crash report that tests its
 * memory there). While it runs on that stack the kernel no longer sees the
 * thread on its alternate stack, so a signal arriving meanwhile would be
 * delivered at the alternate stack's top, over our suspended frames. So the
 * alternate stack is first pointed at its part below those frames, and put
 * back when the host's handler returns. A handler that never returns
 * (siglongjmp) leaves it pointed there: still a usable stack, half its
 * size, and put back whole after the next call. Async-signal-safe. */
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>

#include "crash_posix.h"
#include "stack_overflow.h"

/* The x86_64 red zone, below the stack pointer, that a signal frame must
 * leave alone. */
#define RED_ZONE 128
/* Kept free below our frames when the alternate stack is cut down. */
#define BELOW_OUR_FRAMES 64
/* The kernel's flag for an alternate stack taken away while a handler runs
 * on it, which the C library's headers do not name. */
#define CRASH_SS_AUTODISARM (1u << 31)

static size_t signal_frame_size = 4096;

void otrace_crash_note_signal_frame_size(void) {
  const long minimum = sysconf(_SC_MINSIGSTKSZ);
  if (minimum > 0) signal_frame_size = (size_t)minimum;
}

/* The alternate stack as this thread last cut it down, and as it was
 * before, while a host's handler that we called has not come back. */
struct cut_stack {
  int left;
  stack_t whole;
  stack_t cut;
};
static __thread struct cut_stack cut __attribute__((tls_model("initial-exec")));

static int same_stack(const stack_t *a, const stack_t *b) {
  const int a_off = (a->ss_flags & SS_DISABLE) != 0;
  const int b_off = (b->ss_flags & SS_DISABLE) != 0;
  if (a_off || b_off) return a_off == b_off;
  return a->ss_sp == b->ss_sp && a->ss_size == b->ss_size;
}

static void run_handler(const struct crash_host_call *call) {
  const struct sigaction *action = call->action;
  errno = call->errno_at_fault;
  if (action->sa_flags & SA_SIGINFO) {
    action->sa_sigaction(call->sig, call->info, call->context);
  } else {
    action->sa_handler(call->sig);
  }
}

struct on_interrupted {
  struct crash_host_call *call;
  stack_t whole; /* the alternate stack we run on, as the kernel had it */
  int disarmed;  /* SS_AUTODISARM: the kernel took it away for the handler */
};

/* The half of `whole` that holds nothing of ours, our frames lying from
 * `low` up to `top`; failing that (frames larger than half), what lies
 * below them. The halves take turns: after a handler that never came back,
 * the next signal is delivered on the half that was cut, and the next cut
 * is the other one, so no number of siglongjmps makes it smaller. */
static stack_t free_part(const stack_t *whole, uintptr_t low, uintptr_t top) {
  const uintptr_t start = (uintptr_t)whole->ss_sp;
  const uintptr_t end = start + whole->ss_size;
  const uintptr_t middle = (start + whole->ss_size / 2) & ~(uintptr_t)15;
  uintptr_t from = start;
  uintptr_t to = (low - BELOW_OUR_FRAMES) & ~(uintptr_t)15;
  if (low >= middle) {
    to = middle;
  } else if (top <= middle) {
    from = middle;
    to = end;
  }
  stack_t part;
  memset(&part, 0, sizeof part);
  if (to > from && to - from >= 2 * signal_frame_size) {
    part.ss_sp = (void *)from; /* NOLINT(performance-no-int-to-ptr) */
    part.ss_size = to - from;
  } else {
    part.ss_flags = SS_DISABLE;
  }
  return part;
}

/* On the interrupted stack: the alternate stack cut down to its part that
 * holds nothing of ours (or off, when too little is left), the host's
 * handler, then the alternate stack put back unless the host's handler
 * changed it. */
static void call_on_interrupted_stack(void *arg, uintptr_t low) {
  struct on_interrupted *on = arg;
  if (on->disarmed) {
    /* Nothing can land on our frames, and sigreturn puts it back anyway. */
    run_handler(on->call);
    on->call->errno_after = errno;
    return;
  }
  const stack_t delivered = on->whole;
  stack_t whole = delivered;
  /* A cut left by a handler that never came back is cut from the whole. */
  stack_t now;
  if (cut.left && sigaltstack(NULL, &now) == 0 && same_stack(&now, &cut.cut)) whole = cut.whole;
  const stack_t part = free_part(&whole, low, (uintptr_t)delivered.ss_sp + delivered.ss_size);
  cut.whole = whole;
  cut.cut = part;
  cut.left = sigaltstack(&part, NULL) == 0;
  run_handler(on->call);
  on->call->errno_after = errno;
  if (cut.left && sigaltstack(NULL, &now) == 0 && same_stack(&now, &part)) (void)sigaltstack(&whole, NULL);
  cut.left = 0;
}

int otrace_crash_call_host(struct crash_host_call *call) {
  const struct sigaction *action = call->action;
  ucontext_t *context = call->context;
  char here = 0;
  const uintptr_t our_frame = (uintptr_t)&here;

  sigset_t mask = context->uc_sigmask;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&action->sa_mask, sig) == 1) (void)sigaddset(&mask, sig);
  }
  (void)sigaddset(&mask, call->sig);

  /* Where the kernel would have run it: on the interrupted stack unless it
   * asked for the alternate one, or that was where we already are. */
  const stack_t *alternate = &context->uc_stack;
  const uintptr_t alt_low = (uintptr_t)alternate->ss_sp;
  const uintptr_t alt_high = alt_low + alternate->ss_size;
  const uintptr_t sp = otrace_crash_stack_pointer(context);
  const int on_alternate = !(alternate->ss_flags & SS_DISABLE) && our_frame >= alt_low && our_frame < alt_high;
  const int interrupted_on_alternate = sp >= alt_low && sp < alt_high;
  const int hop = on_alternate && !interrupted_on_alternate && !(action->sa_flags & SA_ONSTACK) && sp != 0;

  struct on_interrupted on;
  on.call = call;
  on.whole = *alternate;
  on.disarmed = ((unsigned)alternate->ss_flags & CRASH_SS_AUTODISARM) != 0;
  uintptr_t top = 0;
  if (hop) {
    top = (sp - RED_ZONE) & ~(uintptr_t)15;
    /* No room below the interrupted stack pointer for a signal frame: the
     * kernel could not have called the host's handler there either. */
    if (top <= signal_frame_size + 256 || call->probe(top - 256, CRASH_ACCESS_READ) ||
        call->probe(top - signal_frame_size - 256, CRASH_ACCESS_READ)) {
      return 0;
    }
  }

  sigset_t ours;
  (void)sigprocmask(SIG_SETMASK, &mask, &ours);
  if (!hop || !otrace_crash_run_on_stack(top, call_on_interrupted_stack, &on)) {
    run_handler(call);
    call->errno_after = errno;
  }
  /* The signal stays blocked, so that one the host's handler raised stays
   * pending until the caller has looked. */
  (void)sigaddset(&ours, call->sig);
  (void)sigprocmask(SIG_SETMASK, &ours, NULL);
  return 1;
}
