/* The crash handler's own stack, and the switch onto it.
 *
 * A fiber would give a stack as well, but fiber-local slots belong to the
 * fiber: on a new one, libotrace_mt would not find the crashed thread's
 * breadcrumbs. So the thread stays on its fiber and only its stack pointer
 * moves. On x86_64 the switch is a context captured here and restored with
 * the stack pointer and program counter changed, which any compiler can
 * build; 32-bit x86 keeps no such call, and the switch is three
 * instructions there.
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

/* What the switch runs, in static storage: the thread that runs it holds
 * the crash turn. */
static void (*volatile pending_run)(void *);
static void *volatile pending_argument;
/* 1 while a thread runs on the stack. */
static volatile LONG in_use;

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
  if (region == NULL || in_use) return;
  (void)VirtualFree(region, 0, MEM_RELEASE);
  region = NULL;
  stack_bottom = NULL;
  stack_top = NULL;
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

#if defined(_M_X64) || defined(__x86_64__)
/* Declared 16-byte aligned, as RtlCaptureContext and RtlRestoreContext
 * need. Each way, the bounds are those of the stack gone to before the
 * context is restored. */
static CONTEXT way_back;
static CONTEXT way_there;

/* Entered on the new stack with a return address of 0 above it, so that a
 * walk of this stack ends here. */
static void run_pending(void) {
  pending_run(pending_argument);
  leave_bounds();
  RtlRestoreContext(&way_back, NULL);
}

/* Returns twice from RtlCaptureContext, as from setjmp: first to go, then
 * from run_pending. What is read after the second return is volatile, and
 * the registers are the captured ones. */
static void switch_and_run(void) {
  volatile int back = 0;
  RtlCaptureContext(&way_back);
  if (back) return;
  back = 1;
  way_there = way_back;
  /* At a function's entry the stack pointer is 8 past a multiple of 16,
   * at its return address, with 32 bytes above that for the function to
   * keep its register arguments in. */
  way_there.Rsp = (DWORD64)(uintptr_t)(stack_top - 40);
  *(DWORD64 *)(uintptr_t)way_there.Rsp = 0;
  way_there.Rip = (DWORD64)(uintptr_t)run_pending;
  enter_bounds();
  RtlRestoreContext(&way_there, NULL);
}
#elif defined(_M_IX86) || defined(__i386__)
struct stack_call {
  char *top;
  void (*run)(void *);
  void *argument;
};
static struct stack_call call;

/* esi, which the call keeps, holds the stack pointer to come back to. The
 * argument is pushed so that the stack is 16-byte aligned at the call. */
static void switch_and_run(void) {
  call.top = stack_top;
  call.run = pending_run;
  call.argument = pending_argument;
  enter_bounds();
#if defined(__GNUC__)
  __asm__ volatile(
      "movl %%esp, %%esi\n\t"
      "movl (%0), %%esp\n\t"
      "subl $12, %%esp\n\t"
      "pushl 8(%0)\n\t"
      "call *4(%0)\n\t"
      "movl %%esi, %%esp\n\t"
      :
      : "b"(&call)
      : "eax", "ecx", "edx", "esi", "memory", "cc");
#else
  struct stack_call *const to = &call;
  __asm {
    mov eax, to
    mov esi, esp
    mov esp, [eax]
    sub esp, 12
    push dword ptr [eax + 8]
    call dword ptr [eax + 4]
    mov esp, esi
  }
#endif
  leave_bounds();
}
#else
#error "the crash handler's stack switch is written for x86 and x86_64"
#endif

int otrace_crash_stack_run(void (*run)(void *), void *argument) {
  if (region == NULL) return -1;
  InterlockedExchange(&in_use, 1);
  pending_run = run;
  pending_argument = argument;
  switch_and_run();
  InterlockedExchange(&in_use, 0);
  return 0;
}
