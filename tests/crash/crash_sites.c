#include "crash_sites.h"

#include <stddef.h>
#include <stdlib.h>

void crash_site_null_dereference(void) {
  volatile int *volatile nowhere = NULL;
  *nowhere = 1;
}

int crash_site_divide_by_zero(int dividend) {
  volatile int zero = 0;
  return dividend / zero;
}

void crash_site_trap_instruction(void) { __builtin_trap(); }

#if defined(__x86_64__) || defined(__i386__)
int crash_site_has_breakpoint(void) { return 1; }
void crash_site_breakpoint(void) { __asm__ volatile("int3"); }
#else
int crash_site_has_breakpoint(void) { return 0; }
void crash_site_breakpoint(void) { __builtin_trap(); }
#endif

int crash_site_recurse(int depth) {
  volatile char frame[512];
  frame[0] = (char)depth;
  /* Adding frame[0] after the call rules out a tail call, so each level keeps its 512 bytes until
     the stack runs out. */
  return crash_site_recurse(depth + 1) + frame[0];
}

void crash_site_call_null(void) {
  void (*volatile nowhere)(void) = NULL;
  nowhere();
}

void crash_site_free_twice(void *block) {
  void *volatile same = block;
  free(same);
  free(same);
}

void crash_site_store(volatile int *where, int value) { *where = value; }

#if defined(__x86_64__)
__asm__(
    ".text\n"
    ".globl crash_site_checked_load\n"
    ".type crash_site_checked_load, @function\n"
    "crash_site_checked_load:\n"
    "  movl $-1, %eax\n"
    ".globl crash_site_checked_load_at\n"
    "crash_site_checked_load_at:\n"
    "  movl (%rdi), %eax\n"
    ".globl crash_site_checked_load_resume\n"
    "crash_site_checked_load_resume:\n"
    "  ret\n"
    ".size crash_site_checked_load, .-crash_site_checked_load\n");
int crash_site_has_checked_load(void) { return 1; }
#else
int crash_site_has_checked_load(void) { return 0; }
int crash_site_checked_load(const int *where) { return *where; }
const char crash_site_checked_load_at[1];
const char crash_site_checked_load_resume[1];
#endif
