// A Windows host that crashes the way its argument says, with the crash
// handler installed and three breadcrumbs recorded: "main", "step_one" and
// the case's name. Run by crash_test.cpp in a scratch folder; built over
// otrace.dll and over otrace_mt.dll. The cases that crash in a thread of
// their own have it record "thread_start" and "thread_id <its id>" first,
// while the main thread waits for it. A second argument names the folder
// for OInstallCrashHandlerIn; the child then crashes with the working
// directory moved to "elsewhere". A case "filter_<end>_<crash>" installs a
// filter before the handler that notes each call and then ends as <end>
// says, and crashes as <crash> does; "abort_noted" does the same with a
// SIGABRT handler.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <tlhelp32.h>

#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "otrace.h"
#include "otrace.hpp"
#include "otrace_crash.h"

namespace {

constexpr int kHostExitCode = 42;

__attribute__((noinline)) void NullWrite() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

__attribute__((noinline)) int DivideByZero(int dividend) {
  volatile int zero = 0;
  return dividend / zero;
}

// The stack runs out long before the depth limit.
__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth == 1 << 30) return 0;
  return Recurse(depth + 1) + frame[0];
}

// Deeper than the frames a log keeps from either end, well within the
// stack.
__attribute__((noinline)) int DeepRecurse(int depth) {
  volatile char frame[16];
  frame[0] = static_cast<char>(depth);
  if (depth == 0) NullWrite();
  return depth == 0 ? 0 : DeepRecurse(depth - 1) + frame[0];
}

// The last-error value the crashing code leaves just before its fault,
// which a host's filter from before ours should see.
constexpr DWORD kCrashLastError = 0x20000042;

DWORD WINAPI CrashingThread(LPVOID) {
  SetLastError(kCrashLastError);
  NullWrite();
  return 0;
}

// As a host's code would raise it: an overflow found by the host's own
// stack check, on a stack that still has room.
void RaiseStackOverflow() { RaiseException(EXCEPTION_STACK_OVERFLOW, 0, 0, nullptr); }

// Results are kept here rather than returned, so that no crashing call is
// a tail call and main keeps its frame.
volatile int kept;

void RecordThisThread() {
  char id[16];
  std::snprintf(id, sizeof id, "%lu", static_cast<unsigned long>(GetCurrentThreadId()));
  OLogFunctionTrace("thread_start", nullptr);
  OLogFunctionTrace("thread_id ", id);
}

DWORD WINAPI OverflowingThread(LPVOID) {
  RecordThisThread();
  SetLastError(kCrashLastError);
  kept = Recurse(0);
  return 0;
}

DWORD WINAPI RaisingThread(LPVOID) {
  RecordThisThread();
  SetLastError(kCrashLastError);
  RaiseStackOverflow();
  return 0;
}

// Standard error becomes a pipe that is full and that nobody reads, so the
// handler's line there never returns. False when it could not be made.
bool BlockStandardError() {
  char name[64];
  std::snprintf(name, sizeof name, "\\\\.\\pipe\\otrace-blocked-%lu",
                static_cast<unsigned long>(GetCurrentProcessId()));
  HANDLE reader = CreateNamedPipeA(name, PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  if (reader == INVALID_HANDLE_VALUE) return false;
  HANDLE writer = CreateFileA(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (writer == INVALID_HANDLE_VALUE) return false;
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  if (!SetNamedPipeHandleState(writer, &mode, nullptr, nullptr)) return false;
  static char chunk[512];
  bool full = false;
  for (int i = 0; i < 100000 && !full; ++i) {
    DWORD written = 0;
    full = !WriteFile(writer, chunk, sizeof chunk, &written, nullptr) || written < sizeof chunk;
  }
  mode = PIPE_READMODE_BYTE | PIPE_WAIT;
  return full && SetNamedPipeHandleState(writer, &mode, nullptr, nullptr) && SetStdHandle(STD_ERROR_HANDLE, writer);
}

void RunAndWait(LPTHREAD_START_ROUTINE routine) {
  HANDLE thread = CreateThread(nullptr, 0, routine, nullptr, 0, nullptr);
  WaitForSingleObject(thread, INFINITE);
}

// How the noting filter below ends: it returns one of the three answers,
// or ends the process itself: at once, after 11 s (longer than the
// handler's bound), or, on its first call, once another thread has
// crashed, which calls it again, or a second after another thread
// overflowed its stack.
enum class FilterEnd { kSearch, kExecute, kResume, kExit, kSlowExit, kCrashThread, kOverflowThread };
FilterEnd filterEnd = FilterEnd::kSearch;

// Appends one line to host.txt: the exception (or signal) seen, whether
// the crash log was there already, and the last-error value at the call.
void NoteHostCall(const char* what, DWORD lastError) {
  const bool logged = GetFileAttributesA("errorlogs\\errorlog00001.txt") != INVALID_FILE_ATTRIBUTES;
  char note[128];
  const int length = std::snprintf(note, sizeof note, "%s %s, last error 0x%lX\n", what,
                                   logged ? "after the log" : "before the log", static_cast<unsigned long>(lastError));
  HANDLE file = CreateFileA("host.txt", FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  DWORD written = 0;
  if (file != INVALID_HANDLE_VALUE) {
    WriteFile(file, note, static_cast<DWORD>(length), &written, nullptr);
    CloseHandle(file);
  }
}

// The host's filter from before ours, noting every call.
LONG WINAPI NotingFilter(EXCEPTION_POINTERS* pointers) {
  const DWORD lastError = GetLastError();
  char what[16];
  std::snprintf(what, sizeof what, "0x%08lX", static_cast<unsigned long>(pointers->ExceptionRecord->ExceptionCode));
  NoteHostCall(what, lastError);
  switch (filterEnd) {
    case FilterEnd::kSearch:
      return EXCEPTION_CONTINUE_SEARCH;
    case FilterEnd::kExecute:
      return EXCEPTION_EXECUTE_HANDLER;
    case FilterEnd::kResume:
      return EXCEPTION_CONTINUE_EXECUTION;
    case FilterEnd::kExit:
      break;
    case FilterEnd::kSlowExit:
      Sleep(11000);
      break;
    case FilterEnd::kCrashThread:
      filterEnd = FilterEnd::kExit;
      WaitForSingleObject(CreateThread(nullptr, 0, CrashingThread, nullptr, 0, nullptr), INFINITE);
      break;
    case FilterEnd::kOverflowThread:
      filterEnd = FilterEnd::kExit;
      CreateThread(nullptr, 0, OverflowingThread, nullptr, 0, nullptr);
      Sleep(1000);
      break;
  }
  ExitProcess(kHostExitCode);
}

// "filter_<end>_<crash>": installs the noting filter to end as <end> says,
// and gives the crash's own kind; nullptr for any other kind.
const char* FilterCase(const char* kind) {
  static const struct {
    const char* prefix;
    FilterEnd end;
  } kEnds[] = {{"filter_search_", FilterEnd::kSearch},
               {"filter_execute_", FilterEnd::kExecute},
               {"filter_resume_", FilterEnd::kResume},
               {"filter_exit_", FilterEnd::kExit},
               {"filter_slow_exit_", FilterEnd::kSlowExit},
               {"filter_crash_thread_", FilterEnd::kCrashThread},
               {"filter_overflow_thread_", FilterEnd::kOverflowThread}};
  for (const auto& end : kEnds) {
    if (std::strncmp(kind, end.prefix, std::strlen(end.prefix)) != 0) continue;
    filterEnd = end.end;
    SetUnhandledExceptionFilter(NotingFilter);
    return kind + std::strlen(end.prefix);
  }
  return nullptr;
}

// The host's SIGABRT handler from before ours notes its call, and returns
// to abort().
void NoteAbort(int) { NoteHostCall("SIGABRT", GetLastError()); }

// The host's filter from before ours notes the working directory it runs
// in, in a file there.
LONG WINAPI HostFilterNotingDirectory(EXCEPTION_POINTERS*) {
  char cwd[MAX_PATH];
  const DWORD length = GetCurrentDirectoryA(sizeof cwd, cwd);
  HANDLE file = CreateFileA("host.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  if (file != INVALID_HANDLE_VALUE) {
    WriteFile(file, cwd, length, &written, nullptr);
    CloseHandle(file);
  }
  ExitProcess(kHostExitCode);
}

// The host's own SIGABRT handler, there before ours, recovers with longjmp.
std::jmp_buf recovered;

void RecoverFromAbort(int) { std::longjmp(recovered, 1); }

void AbortAndRecover() {
  if (setjmp(recovered) == 0) std::abort();
}

// Threads of this process.
int ThreadCount() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

constexpr DWORD kHostException = 0xE0001234;

LONG CALLBACK ContinueAfterHostException(EXCEPTION_POINTERS* pointers) {
  return pointers->ExceptionRecord->ExceptionCode == kHostException ? EXCEPTION_CONTINUE_EXECUTION
                                                                     : EXCEPTION_CONTINUE_SEARCH;
}

// A DLL that linked the crash archive installs the handler and is freed:
// afterwards no filter, vectored handler or thread of it is left. Returns
// 7 when none is, another code naming what was left.
int LoadInstallAndFreeDll() {
  const LPTOP_LEVEL_EXCEPTION_FILTER filterBefore = SetUnhandledExceptionFilter(nullptr);
  SetUnhandledExceptionFilter(filterBefore);
  const int threadsBefore = ThreadCount();
  HMODULE dll = LoadLibraryA(OTRACE_CRASH_DLL);
  if (dll == nullptr) return 10;
  auto install = reinterpret_cast<int (*)()>(reinterpret_cast<void*>(GetProcAddress(dll, "crash_dll_install")));
  if (install == nullptr || install() != 0) return 11;
  if (ThreadCount() != threadsBefore + 1) return 12;
  if (!FreeLibrary(dll)) return 13;
  if (GetModuleHandleA(OTRACE_CRASH_DLL) != nullptr) return 14;
  if (ThreadCount() != threadsBefore) return 15;
  const LPTOP_LEVEL_EXCEPTION_FILTER filterAfter = SetUnhandledExceptionFilter(nullptr);
  SetUnhandledExceptionFilter(filterAfter);
  if (filterAfter != filterBefore) return 16;
  // A vectored handler left behind would be called first, in freed code.
  if (AddVectoredExceptionHandler(0, ContinueAfterHostException) == nullptr) return 17;
  RaiseException(kHostException, 0, 0, nullptr);
  return 7;
}

// A folder install that is refused changes nothing: no filter, no thread.
// Returns 7 when so.
int RefusedFolderInstall() {
  const LPTOP_LEVEL_EXCEPTION_FILTER filterBefore = SetUnhandledExceptionFilter(nullptr);
  SetUnhandledExceptionFilter(filterBefore);
  const int threadsBefore = ThreadCount();
  if (OInstallCrashHandlerIn(nullptr) != -1) return 10;
  if (OInstallCrashHandlerIn("") != -1) return 11;
  if (ThreadCount() != threadsBefore) return 12;
  const LPTOP_LEVEL_EXCEPTION_FILTER filterAfter = SetUnhandledExceptionFilter(nullptr);
  SetUnhandledExceptionFilter(filterAfter);
  if (filterAfter != filterBefore) return 13;
  return 7;
}

// Installs in the folder (after another one first, to be switched from),
// then crashes elsewhere.
int CrashInFolder(const char* kind, const char* folder) {
  if (std::strcmp(kind, "folder_host_filter") == 0) SetUnhandledExceptionFilter(HostFilterNotingDirectory);
  if (std::strcmp(kind, "folder_switched") == 0 && OInstallCrashHandlerIn("first") != 0) return 3;
  if (OInstallCrashHandlerIn(folder) != 0) return 3;
  OLogFunctionTrace("main", nullptr);
  OLogFunctionTrace("step_one", nullptr);
  OLogFunctionTrace(kind, nullptr);
  if (!SetCurrentDirectoryA("elsewhere")) return 5;
  NullWrite();
  return 4;
}

void Throw() { throw std::runtime_error("disk full"); }

// noexcept: the exception ends in std::terminate.
void ThrowUncaught() noexcept {
  otrace::LogUncaughtExceptions();
  Throw();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) return CrashInFolder(argv[1], argv[2]);
  if (argc != 2) return 2;
  const char* kind = argv[1];
  if (const char* crash = FilterCase(kind)) kind = crash;
  if (std::strcmp(kind, "abort_noted") == 0) std::signal(SIGABRT, NoteAbort);
  if (std::strcmp(kind, "unloaded_dll") == 0) return LoadInstallAndFreeDll();
  if (std::strcmp(kind, "refused_folder") == 0) return RefusedFolderInstall();
  // The noting filter, ending the process, under the name the crash table
  // keeps for its breadcrumb.
  if (std::strcmp(kind, "host_filter_before") == 0) {
    filterEnd = FilterEnd::kExit;
    SetUnhandledExceptionFilter(NotingFilter);
  }
  const bool recovers = std::strncmp(kind, "abort_recovered", std::strlen("abort_recovered")) == 0;
  if (recovers) std::signal(SIGABRT, RecoverFromAbort);
  if (OInstallCrashHandler() != 0) return 3;
  OLogFunctionTrace("main", nullptr);
  OLogFunctionTrace("step_one", nullptr);
  OLogFunctionTrace(kind, nullptr);
  SetLastError(kCrashLastError);

  if (std::strcmp(kind, "access_violation") == 0 || std::strcmp(kind, "host_filter_before") == 0) NullWrite();
  if (std::strcmp(kind, "divide_by_zero") == 0) kept = DivideByZero(7);
  if (std::strcmp(kind, "illegal_instruction") == 0) __builtin_trap();
  if (std::strcmp(kind, "stack_overflow") == 0) kept = Recurse(0);
  if (std::strcmp(kind, "raised_stack_overflow") == 0) RaiseStackOverflow();
  if (std::strcmp(kind, "stack_overflow_stderr_blocked") == 0) {
    if (!BlockStandardError()) return 5;
    kept = Recurse(0);
  }
  if (std::strcmp(kind, "stack_overflow_in_thread") == 0) RunAndWait(OverflowingThread);
  if (std::strcmp(kind, "raised_stack_overflow_in_thread") == 0) RunAndWait(RaisingThread);
  if (std::strcmp(kind, "deep_recursion") == 0) kept = DeepRecurse(6000);
  if (std::strcmp(kind, "abort") == 0 || std::strcmp(kind, "abort_noted") == 0) std::abort();
  if (std::strcmp(kind, "second_thread") == 0) {
    HANDLE thread = CreateThread(nullptr, 0, CrashingThread, nullptr, 0, nullptr);
    WaitForSingleObject(thread, INFINITE);
  }
  if (std::strcmp(kind, "removed_handler") == 0) {
    ORemoveCrashHandler();
    NullWrite();
  }
  if (std::strcmp(kind, "uncaught_exception") == 0) ThrowUncaught();
  // The recovered abort is logged; the access violation after it must be
  // logged at once, in this thread or in another.
  if (recovers) AbortAndRecover();
  if (std::strcmp(kind, "abort_recovered_then_access_violation") == 0) NullWrite();
  if (std::strcmp(kind, "abort_recovered_then_access_violation_in_thread") == 0) {
    HANDLE thread = CreateThread(nullptr, 0, CrashingThread, nullptr, 0, nullptr);
    WaitForSingleObject(thread, INFINITE);
  }
  return 4;
}
