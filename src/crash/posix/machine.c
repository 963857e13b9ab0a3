/* The machine-dependent reads and writes of a signal's context: the program
 * counter, the stack pointer, stepping out of a call that jumped to no
 * code, a digest of the registers, how a page fault touched its address,
 * and running a function on another stack. */
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <ucontext.h>

#include "crash_posix.h"
#include "stack_overflow.h"

/* FNV-1a over the words given. */
static uint64_t digest_words(const unsigned long *words, size_t count) {
  uint64_t hash = 14695981039346656037ull;
  for (size_t i = 0; i < count; ++i) {
    unsigned long word = words[i];
    for (size_t byte = 0; byte < sizeof word; ++byte, word >>= 8) {
      hash ^= (uint64_t)(word & 0xffu);
      hash *= 1099511628211ull;
    }
  }
  return hash;
}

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

/* The registers the program sees; the kernel's own words about the fault
 * (its trap number, error code and address) are left out. */
uint64_t otrace_crash_context_digest(const void *context) {
  const greg_t *regs = ((const ucontext_t *)context)->uc_mcontext.gregs;
  unsigned long words[NGREG];
  size_t count = 0;
  for (int i = 0; i < NGREG; ++i) {
#if defined(__x86_64__)
    if (i == REG_ERR || i == REG_TRAPNO || i == REG_OLDMASK || i == REG_CR2) continue;
#else
    if (i == REG_ERR || i == REG_TRAPNO) continue;
#endif
    words[count++] = (unsigned long)regs[i];
  }
  return digest_words(words, count);
}

/* A page fault (trap 14) carries the kind of access in its error code. */
enum crash_access otrace_crash_fault_access(const void *context) {
  const greg_t *regs = ((const ucontext_t *)context)->uc_mcontext.gregs;
  if (regs[REG_TRAPNO] != 14) return CRASH_ACCESS_UNKNOWN;
  const unsigned long code = (unsigned long)regs[REG_ERR];
  if (code & 0x10u) return CRASH_ACCESS_FETCH;
  return (code & 0x2u) ? CRASH_ACCESS_WRITE : CRASH_ACCESS_READ;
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

uint64_t otrace_crash_context_digest(const void *context) {
  const mcontext_t *machine = &((const ucontext_t *)context)->uc_mcontext;
  unsigned long words[34];
  for (int i = 0; i < 31; ++i) words[i] = (unsigned long)machine->regs[i];
  words[31] = (unsigned long)machine->sp;
  words[32] = (unsigned long)machine->pc;
  words[33] = (unsigned long)machine->pstate;
  return digest_words(words, 34);
}

enum crash_access otrace_crash_fault_access(const void *context) {
  (void)context;
  return CRASH_ACCESS_UNKNOWN;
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

uint64_t otrace_crash_context_digest(const void *context) {
  return digest_words((const unsigned long *)context, sizeof(ucontext_t) / sizeof(unsigned long));
}

enum crash_access otrace_crash_fault_access(const void *context) {
  (void)context;
  return CRASH_ACCESS_UNKNOWN;
}
#endif

/* ---- Another stack ------------------------------------------------------------- */

#if defined(__x86_64__)
/* Keeps the caller's stack pointer in rbp and tells the unwinder so, so
 * that a host's handler that walks its own stack (or a log written from
 * inside it) goes on through the handler below and the signal frame to the
 * code that faulted. */
__asm__(
    ".text\n"
    ".p2align 4\n"
    ".globl otrace_crash_switch_stack\n"
    ".hidden otrace_crash_switch_stack\n"
    ".type otrace_crash_switch_stack, @function\n"
    "otrace_crash_switch_stack:\n"
    ".cfi_startproc\n"
    "  pushq %rbp\n"
    ".cfi_def_cfa_offset 16\n"
    ".cfi_offset %rbp, -16\n"
    "  movq %rsp, %rbp\n"
    ".cfi_def_cfa_register %rbp\n"
    "  movq %rdi, %rsp\n"
    "  andq $-16, %rsp\n"
    "  movq %rsi, %rax\n"
    "  movq %rdx, %rdi\n"
    "  movq %rbp, %rsi\n"
    "  callq *%rax\n"
    "  movq %rbp, %rsp\n"
    "  popq %rbp\n"
    ".cfi_def_cfa %rsp, 8\n"
    "  ret\n"
    ".cfi_endproc\n"
    ".size otrace_crash_switch_stack, .-otrace_crash_switch_stack\n");

void otrace_crash_switch_stack(uintptr_t top, void (*fn)(void *arg, uintptr_t low), void *arg);

int otrace_crash_run_on_stack(uintptr_t top, void (*fn)(void *arg, uintptr_t low), void *arg) {
  otrace_crash_switch_stack(top, fn, arg);
  return 1;
}
#else
int otrace_crash_run_on_stack(uintptr_t top, void (*fn)(void *arg, uintptr_t low), void *arg) {
  (void)top;
  (void)fn;
  (void)arg;
  return 0;
}
#endif
