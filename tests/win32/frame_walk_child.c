/* A Windows host whose own vectored handler calls abort() after an access
 * violation, which happens on the very first instruction of
 * frame_walk_fault_at_entry: the crash log, written for the abort, must
 * name that function at the faulting instruction and walk on to main. Run
 * by frame_walk_test.cpp in a scratch folder. */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <stdlib.h>

#include "otrace.h"
#include "otrace_crash.h"

#if defined(__x86_64__)
__asm__(
    ".text\n"
    ".globl frame_walk_fault_at_entry\n"
    ".def frame_walk_fault_at_entry; .scl 2; .type 32; .endef\n"
    ".seh_proc frame_walk_fault_at_entry\n"
    "frame_walk_fault_at_entry:\n"
    "  .seh_endprologue\n"
    "  movl (%rcx), %eax\n"
    "  ret\n"
    ".seh_endproc\n");
int frame_walk_fault_at_entry(const int *p);
#else
__attribute__((noinline)) int frame_walk_fault_at_entry(const int *p) { return *(const volatile int *)p; }
#endif

static LONG CALLBACK AbortOnAccessViolation(EXCEPTION_POINTERS *pointers) {
  if (pointers->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION) abort();
  return EXCEPTION_CONTINUE_SEARCH;
}

__attribute__((noinline)) int frame_walk_call_fault_at_entry(const int *volatile *p) {
  return frame_walk_fault_at_entry(*p) + 1;
}

int main(void) {
  if (OInstallCrashHandler() != 0) return 90;
  OLogFunctionTrace("frame_walk", NULL);
  if (AddVectoredExceptionHandler(1, AbortOnAccessViolation) == NULL) return 97;
  const int *volatile nowhere = NULL;
  return frame_walk_call_fault_at_entry(&nowhere);
}
