/* The machine-dependent reads and writes of a signal's context: the program
 * counter, the stack pointer, and stepping out of a call that jumped to no
 * code. */
#include <signal.h>
#include <ucontext.h>

#include "crash_posix.h"
#include "stack_overflow.h"

#if defined(__x86_64__) || defined(__i386__)
#if defined(__x86_64__)
#define CRASH_REG_PC REG_RIP
#define CRASH_REG_SP REG_RSP
#else
#define CRASH_REG_PC REG_EIP
#define CRASH_REG_SP REG_ESP
#endif

unsigned long otrace_crash_program_counter(const void *context) {
  return (unsigned long)((const ucontext_t *)context)->uc_mcontext.gregs[CRASH_REG_PC];
}

uintptr_t otrace_crash_stack_pointer(const void *context) {
  return (uintptr_t)((const ucontext_t *)context)->uc_mcontext.gregs[CRASH_REG_SP];
}

/* The call pushed its return address, and the jump to nowhere left the
 * stack pointer on it. */
int otrace_crash_step_out(void *context, struct crash_step_out *saved) {
  greg_t *regs = ((ucontext_t *)context)->uc_mcontext.gregs;
  saved->stepped = 0;
  saved->pc = (unsigned long)regs[CRASH_REG_PC];
  saved->sp = (unsigned long)regs[CRASH_REG_SP];
  const unsigned long caller = *(const unsigned long *)saved->sp; /* NOLINT(performance-no-int-to-ptr) */
  const unsigned long above = saved->sp + sizeof caller;
  regs[CRASH_REG_PC] = (greg_t)caller;
  regs[CRASH_REG_SP] = (greg_t)above;
  saved->stepped = 1;
  return 1;
}

void otrace_crash_step_back(void *context, const struct crash_step_out *saved) {
  if (!saved->stepped) return;
  greg_t *regs = ((ucontext_t *)context)->uc_mcontext.gregs;
  regs[CRASH_REG_PC] = (greg_t)saved->pc;
  regs[CRASH_REG_SP] = (greg_t)saved->sp;
}
#elif defined(__aarch64__)
unsigned long otrace_crash_program_counter(const void *context) {
  return (unsigned long)((const ucontext_t *)context)->uc_mcontext.pc;
}

uintptr_t otrace_crash_stack_pointer(const void *context) {
  return (uintptr_t)((const ucontext_t *)context)->uc_mcontext.sp;
}

/* The return address is still in the link register. */
int otrace_crash_step_out(void *context, struct crash_step_out *saved) {
  mcontext_t *machine = &((ucontext_t *)context)->uc_mcontext;
  saved->stepped = 0;
  saved->pc = (unsigned long)machine->pc;
  saved->sp = (unsigned long)machine->sp;
  machine->pc = machine->regs[30];
  saved->stepped = 1;
  return 1;
}

void otrace_crash_step_back(void *context, const struct crash_step_out *saved) {
  if (saved->stepped) ((ucontext_t *)context)->uc_mcontext.pc = saved->pc;
}
#else
unsigned long otrace_crash_program_counter(const void *context) {
  (void)context;
  return 0;
}

uintptr_t otrace_crash_stack_pointer(const void *context) {
  (void)context;
  return 0;
}

int otrace_crash_step_out(void *context, struct crash_step_out *saved) {
  (void)context;
  saved->stepped = 0;
  return 0;
}

void otrace_crash_step_back(void *context, const struct crash_step_out *saved) {
  (void)context;
  (void)saved;
}
#endif
