/* The crash handler's own stack, and the switch onto it.
 *
 * A fiber would give a stack as well, but fiber-local slots belong to the
 * fiber: on a new one, libotrace_mt would not find the crashed thread's
 * breadcrumbs. So the thread stays on its fiber and only its stack pointer
 * moves, in a small function that saves it in its frame pointer, calls the
 * log on the new stack and comes back. The call and its return pair up as
 * any call's do, so a shadow stack (CET) sees nothing unusual, and on
 * x86_64 the function's unwind data leads from the new stack back to the
 * old one, for a debugger or the exception dispatcher.
 *
 * The TEB's stack bounds are moved along, as a fiber switch moves them:
 * system code checks the stack pointer against them (stack probes for
 * large frames, the exception dispatcher), and this stack lies anywhere in
 * the address space. */
#include "stack_switch.h"

#include <stdint.h>

#define CRASH_STACK_PAGE 4096

/* The reservation: one inaccessible page, then the committed stack. */
static char *region;
static char *stack_bottom;
static char *stack_top;

/* Who has the stack: the id of the thread on it, CRASH_STACK_FREEING
 * while it is being freed, or 0. A thread stays on it after the log while
 * the host's filter runs, and the crash turn is free meanwhile, so the
 * stack is taken on its own: one thread at a time, whatever the turn. */
#define CRASH_STACK_FREEING ((LONG)-1)
static volatile LONG user;

int otrace_crash_stack_make(void) {
  if (region != NULL) return 0;
  char *const reserved = VirtualAlloc(NULL, CRASH_STACK_PAGE + CRASH_STACK_SIZE, MEM_RESERVE, PAGE_NOACCESS);
  if (reserved == NULL) return -1;
  if (VirtualAlloc(reserved + CRASH_STACK_PAGE, CRASH_STACK_SIZE, MEM_COMMIT, PAGE_READWRITE) == NULL) {
    (void)VirtualFree(reserved, 0, MEM_RELEASE);
    return -1;
  }
  region = reserved;
  stack_bottom = reserved + CRASH_STACK_PAGE;
  stack_top = stack_bottom + CRASH_STACK_SIZE;
  return 0;
}

/* A crash being logged on the stack keeps it: that process is ending. */
void otrace_crash_stack_free(void) {
  if (InterlockedCompareExchange(&user, CRASH_STACK_FREEING, 0) != 0) return;
  if (region != NULL) (void)VirtualFree(region, 0, MEM_RELEASE);
  region = NULL;
  stack_bottom = NULL;
  stack_top = NULL;
  InterlockedExchange(&user, 0);
}

/* Committed memory starts zeroed, and the stack is never cleared: the
 * lowest word that is not zero is the deepest one written. */
size_t otrace_crash_stack_deepest(void) {
  if (region == NULL) return 0;
  for (const uintptr_t *word = (const uintptr_t *)stack_bottom; word < (const uintptr_t *)stack_top; ++word) {
    if (*word != 0) return (size_t)(stack_top - (const char *)word);
  }
  return 0;
}

/* The thread's own stack bounds, kept while it runs on this stack. */
static PVOID thread_base;
static PVOID thread_limit;

/* GCC takes NtCurrentTeb's read of the segment register at a small offset
 * for an access to a null pointer. */
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
static NT_TIB *thread_tib(void) { return (NT_TIB *)NtCurrentTeb(); }
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

static void enter_bounds(void) {
  NT_TIB *const tib = thread_tib();
  thread_base = tib->StackBase;
  thread_limit = tib->StackLimit;
  tib->StackBase = stack_top;
  tib->StackLimit = stack_bottom;
}

static void leave_bounds(void) {
  NT_TIB *const tib = thread_tib();
  tib->StackBase = thread_base;
  tib->StackLimit = thread_limit;
}

/* otrace_crash_stack_call(argument, run, top): run(argument) with the
 * stack pointer at top, then back. The GCC and Clang builds have it here;
 * MSVC, which has no inline assembler for x86_64, from stack_call_x64.asm
 * (the same instructions). */
#if defined(__GNUC__) || defined(__clang__)
void otrace_crash_stack_call(void *argument, void (*run)(void *), char *top) __asm__("otrace_crash_stack_call");
#if defined(__x86_64__)
/* Arguments in rcx, rdx and r8. At the call the stack is 16-byte aligned,
 * with the 32 bytes above it that the callee may keep its register
 * arguments in. */
__asm__(
    ".text\n"
    ".globl otrace_crash_stack_call\n"
    ".def otrace_crash_stack_call; .scl 2; .type 32; .endef\n"
    ".seh_proc otrace_crash_stack_call\n"
    "otrace_crash_stack_call:\n"
    "  pushq %rbp\n"
    "  .seh_pushreg %rbp\n"
    "  movq %rsp, %rbp\n"
    "  .seh_setframe %rbp, 0\n"
    "  .seh_endprologue\n"
    "  movq %r8, %rsp\n"
    "  subq $32, %rsp\n"
    "  callq *%rdx\n"
    "  movq %rbp, %rsp\n"
    "  popq %rbp\n"
    "  retq\n"
    ".seh_endproc\n");
#elif defined(__i386__)
/* cdecl: the arguments on the stack, read through ebp once the stack has
 * moved; the argument pushed so that the stack is 16-byte aligned at the
 * call. */
__asm__(
    ".text\n"
    ".globl otrace_crash_stack_call\n"
    ".def otrace_crash_stack_call; .scl 2; .type 32; .endef\n"
    "otrace_crash_stack_call:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  movl 16(%ebp), %esp\n"
    "  subl $12, %esp\n"
    "  pushl 8(%ebp)\n"
    "  calll *12(%ebp)\n"
    "  movl %ebp, %esp\n"
    "  popl %ebp\n"
    "  retl\n");
#else
#error "the crash handler's stack switch is written for x86 and x86_64"
#endif
#elif defined(_M_IX86)
__declspec(naked) void __cdecl otrace_crash_stack_call(void *argument, void (*run)(void *), char *top) {
  __asm {
    push ebp
    mov ebp, esp
    mov esp, [ebp + 16]
    sub esp, 12
    push dword ptr [ebp + 8]
    call dword ptr [ebp + 12]
    mov esp, ebp
    pop ebp
    ret
  }
}
#elif defined(_M_X64)
void otrace_crash_stack_call(void *argument, void (*run)(void *), char *top);
#else
#error "the crash handler's stack switch is written for x86 and x86_64"
#endif

int otrace_crash_stack_run(void (*run)(void *), void *argument) {
  const LONG self = (LONG)GetCurrentThreadId();
  const LONG found = InterlockedCompareExchange(&user, self, 0);
  if (found != 0) return found == self ? CRASH_STACK_NONE : CRASH_STACK_TAKEN;
  if (region == NULL) {
    InterlockedExchange(&user, 0);
    return CRASH_STACK_NONE;
  }
  enter_bounds();
  otrace_crash_stack_call(argument, run, stack_top);
  leave_bounds();
  InterlockedExchange(&user, 0);
  return CRASH_STACK_RAN;
}
