/* The crash handler's own stack, on which a stack overflow's log is
 * written: the log runs there on the same thread and fiber, with the TEB's
 * stack bounds moved along and put back, can be unwound back onto the
 * thread's own stack, holds this thread's breadcrumbs, and keeps well
 * within the stack. Prints the depth the log reached, and
 * "all passed" when every check held. Built over otrace.dll and
 * otrace_mt.dll. */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "crash_win32.h"
#include "otrace.h"
#include "otrace_crash.h"
#include "stack_switch.h"

static int failures;

static void check(int ok, const char *what) {
  if (!ok) {
    printf("FAILED: %s\n", what);
    ++failures;
  }
}

/* What the thread looked like while the log was written. */
struct seen {
  const EXCEPTION_POINTERS *pointers;
  DWORD thread;
  PVOID fiber;
  uintptr_t local;
  PVOID base;
  PVOID limit;
  int walked_back;
};

/* The thread's own stack bounds, before the switch. */
static uintptr_t own_base;
static uintptr_t own_limit;

/* Whether a walk of the stack through the unwind tables, from here, comes
 * out on the thread's own stack: what a debugger or the exception
 * dispatcher would do. x86 has no unwind tables to walk. */
static int walks_back(void) {
#if defined(_M_X64) || defined(__x86_64__)
  static CONTEXT context;
  RtlCaptureContext(&context);
  for (int step = 0; step < 64; ++step) {
    if (context.Rsp >= own_limit && context.Rsp < own_base) return 1;
    DWORD64 image_base = 0;
    PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(context.Rip, &image_base, NULL);
    if (function == NULL) return 0;
    PVOID handler_data = NULL;
    DWORD64 establisher_frame = 0;
    (void)RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, context.Rip, function, &context, &handler_data,
                           &establisher_frame, NULL);
  }
  return 0;
#else
  return 1;
#endif
}

/* GCC takes NtCurrentTeb's read of the segment register at a small offset
 * for an access to a null pointer. */
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
static const NT_TIB *thread_tib(void) { return (const NT_TIB *)NtCurrentTeb(); }
static PVOID fiber(void) { return GetCurrentFiber(); }
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

static void log_here(void *parameter) {
  struct seen *seen = parameter;
  volatile char local = 0;
  const NT_TIB *tib = thread_tib();
  seen->thread = GetCurrentThreadId();
  seen->fiber = fiber();
  seen->local = (uintptr_t)&local;
  seen->base = tib->StackBase;
  seen->limit = tib->StackLimit;
  seen->walked_back = walks_back();
  otrace_crash_log_overflow(seen->pointers);
}

static char *read_all(const char *path) {
  static char text[1 << 16];
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  DWORD got = 0;
  text[0] = '\0';
  if (file == INVALID_HANDLE_VALUE) return text;
  if (ReadFile(file, text, sizeof text - 1, &got, NULL)) text[got] = '\0';
  CloseHandle(file);
  return text;
}

int main(void) {
  char temp[MAX_PATH];
  char scratch[MAX_PATH + 64];
  char home[MAX_PATH];
  GetCurrentDirectoryA(sizeof home, home);
  GetTempPathA(sizeof temp, temp);
  snprintf(scratch, sizeof scratch, "%sotrace-stack-%lu", temp, (unsigned long)GetCurrentProcessId());
  if (!CreateDirectoryA(scratch, NULL) || !SetCurrentDirectoryA(scratch)) {
    printf("FAILED: no scratch folder %s\n", scratch);
    return 1;
  }

  check(OInstallCrashHandler() == 0, "installed");
  OLogFunctionTrace("main", NULL);
  OLogFunctionTrace("before_the_log", NULL);

  /* An overflow as the vectored handler would see it, at this point. */
  static CONTEXT context;
  RtlCaptureContext(&context);
  EXCEPTION_RECORD record;
  memset(&record, 0, sizeof record);
  record.ExceptionCode = EXCEPTION_STACK_OVERFLOW;
#if defined(_M_X64) || defined(__x86_64__)
  record.ExceptionAddress = (PVOID)(uintptr_t)context.Rip;
#else
  record.ExceptionAddress = (PVOID)(uintptr_t)context.Eip;
#endif
  EXCEPTION_POINTERS pointers = {&record, &context};

  const NT_TIB *tib = thread_tib();
  const PVOID base = tib->StackBase;
  const PVOID limit = tib->StackLimit;
  own_base = (uintptr_t)base;
  own_limit = (uintptr_t)limit;
  struct seen seen = {&pointers, 0, NULL, 0, NULL, NULL, 0};
  check(otrace_crash_stack_run(log_here, &seen) == 0, "ran on the stack");

  check(seen.thread == GetCurrentThreadId(), "on the same thread");
  check(seen.fiber == fiber(), "on the same fiber");
  check(seen.local < (uintptr_t)seen.base && seen.local >= (uintptr_t)seen.limit, "within the bounds the TEB gave");
  check(seen.local >= (uintptr_t)seen.base - CRASH_STACK_SIZE, "on the handler's stack");
  check(!(seen.local < (uintptr_t)base && seen.local >= (uintptr_t)limit), "not on the thread's own stack");
  check(tib->StackBase == base && tib->StackLimit == limit, "the thread's bounds back");
  check(seen.walked_back, "a walk through the unwind tables leads back to the thread's stack");

  const char *text = read_all("errorlogs\\errorlog00001.txt");
  check(strncmp(text, "Error:Crash: EXCEPTION_STACK_OVERFLOW\r\n", 39) == 0, "the log's first line");
  if (strstr(text, "\r\n\r\nFunction trace:\r\nbefore_the_log\r\nmain\r\n") == NULL) {
    printf("%s\n", text);
    check(0, "this thread's breadcrumbs");
  }

  /* Half the stack stays free for system code that needs more than
   * Wine's. */
  const size_t deepest = otrace_crash_stack_deepest();
  printf("the log reached %lu bytes deep into the handler's stack of %lu\n", (unsigned long)deepest,
         (unsigned long)CRASH_STACK_SIZE);
  check(deepest > 0 && deepest <= CRASH_STACK_SIZE / 2, "half the stack left");

  ORemoveCrashHandler();
  DeleteFileA("errorlogs\\errorlog00001.txt");
  RemoveDirectoryA("errorlogs");
  SetCurrentDirectoryA(home);
  RemoveDirectoryA(scratch);
  if (failures == 0) printf("all passed\n");
  return failures == 0 ? 0 : 1;
}
