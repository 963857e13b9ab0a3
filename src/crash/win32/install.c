/* Installing and removing the handlers. Install and remove hold a lock
 * against each other; the handlers never take it. */
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>

#include "crash_win32.h"
#include "log_place.h"
#include "otrace_crash.h"
#include "stack_switch.h"

static SRWLOCK install_lock = SRWLOCK_INIT;
static int installed;
static PVOID vectored;

static void remove_all(void) {
  /* Each is put back only where ours is still the one in place. */
  LPTOP_LEVEL_EXCEPTION_FILTER found = SetUnhandledExceptionFilter(otrace_crash_previous_filter);
  if (found != otrace_crash_filter) (void)SetUnhandledExceptionFilter(found);
  otrace_crash_signal_handler handler = signal(SIGABRT, otrace_crash_previous_abort);
  if (handler != otrace_crash_on_abort && handler != SIG_ERR) (void)signal(SIGABRT, handler);
  if (vectored != NULL) RemoveVectoredExceptionHandler(vectored);
  vectored = NULL;
  otrace_crash_stop_worker();
  otrace_crash_stack_free();
}

static int install_all(void) {
  if (otrace_crash_stack_make() != 0) return -1;
  if (otrace_crash_start_worker() != 0) {
    otrace_crash_stack_free();
    return -1;
  }
  vectored = AddVectoredExceptionHandler(1, otrace_crash_vectored);
  otrace_crash_signal_handler previous_abort = signal(SIGABRT, otrace_crash_on_abort);
  if (vectored == NULL || previous_abort == SIG_ERR) {
    if (previous_abort != SIG_ERR) (void)signal(SIGABRT, previous_abort);
    if (vectored != NULL) RemoveVectoredExceptionHandler(vectored);
    vectored = NULL;
    otrace_crash_stop_worker();
    otrace_crash_stack_free();
    return -1;
  }
  otrace_crash_previous_abort = previous_abort;
  otrace_crash_previous_filter = SetUnhandledExceptionFilter(otrace_crash_filter);
  return 0;
}

int OInstallCrashHandler(void) {
  AcquireSRWLockExclusive(&install_lock);
  int result = 0;
  if (!installed) {
    result = install_all();
    installed = result == 0;
  }
  ReleaseSRWLockExclusive(&install_lock);
  return result;
}

/* The folder is made and its absolute path taken before anything is
 * installed, so that a failure changes nothing; a folder made here is
 * removed again when the install then fails. */
int OInstallCrashHandlerIn(const char *folder) {
  char full[MAX_PATH];
  if (otrace_crash_place_full_path(folder, full, sizeof full) != 0) return -1;
  AcquireSRWLockExclusive(&install_lock);
  int made = CreateDirectoryA(full, NULL) != 0;
  const DWORD attributes = GetFileAttributesA(full);
  int result = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 0 : -1;
  if (result == 0 && !installed) {
    result = install_all();
    installed = result == 0;
  }
  if (result == 0) {
    otrace_crash_place_choose(full);
  } else if (made) {
    (void)RemoveDirectoryA(full);
  }
  ReleaseSRWLockExclusive(&install_lock);
  return result;
}

void ORemoveCrashHandler(void) {
  AcquireSRWLockExclusive(&install_lock);
  if (installed) remove_all();
  installed = 0;
  otrace_crash_place_choose(NULL);
  ReleaseSRWLockExclusive(&install_lock);
}

/* When the DLL that holds this library is freed, nothing of it may stay
 * behind: its filter, its vectored handler, its worker thread, its stack.
 * In the program itself, whose code stays until the process ends, the
 * handlers rather stay for crashes in the program's own exit. GCC and Clang run a
 * destructor at either; with MSVC, an initializer registers the removal
 * with atexit, which a DLL runs when it is freed. */
static void __cdecl remove_at_unload(void) {
  HMODULE module = NULL;
  if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         (LPCSTR)(uintptr_t)remove_at_unload, &module) &&
      module == GetModuleHandleA(NULL)) {
    return;
  }
  ORemoveCrashHandler();
}

#if defined(_MSC_VER) && !defined(__clang__)
static void __cdecl register_removal(void) { (void)atexit(remove_at_unload); }
#pragma section(".CRT$XCU", read)
__declspec(allocate(".CRT$XCU")) static void(__cdecl *const register_removal_at_load)(void) = register_removal;
#else
__attribute__((destructor)) static void run_removal(void) { remove_at_unload(); }
#endif
