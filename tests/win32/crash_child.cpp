// A Windows host that crashes the way its argument says, with the crash
// handler installed and three breadcrumbs recorded: "main", "step_one" and
// the case's name. Run by crash_test.cpp in a scratch folder.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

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

DWORD WINAPI CrashingThread(LPVOID) {
  NullWrite();
  return 0;
}

LONG WINAPI HostFilter(EXCEPTION_POINTERS* pointers) {
  const bool violation = pointers->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION;
  HANDLE file = CreateFileA("host.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  const char* note = violation ? "host saw an access violation" : "host saw another exception";
  DWORD written = 0;
  if (file != INVALID_HANDLE_VALUE) {
    WriteFile(file, note, static_cast<DWORD>(std::strlen(note)), &written, nullptr);
    CloseHandle(file);
  }
  ExitProcess(kHostExitCode);
}

void Throw() { throw std::runtime_error("disk full"); }

// noexcept: the exception ends in std::terminate.
void ThrowUncaught() noexcept {
  otrace::LogUncaughtExceptions();
  Throw();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const char* kind = argv[1];
  if (std::strcmp(kind, "host_filter_before") == 0) SetUnhandledExceptionFilter(HostFilter);
  if (OInstallCrashHandler() != 0) return 3;
  OLogFunctionTrace("main", nullptr);
  OLogFunctionTrace("step_one", nullptr);
  OLogFunctionTrace(kind, nullptr);

  if (std::strcmp(kind, "access_violation") == 0 || std::strcmp(kind, "host_filter_before") == 0) NullWrite();
  if (std::strcmp(kind, "divide_by_zero") == 0) return DivideByZero(7);
  if (std::strcmp(kind, "illegal_instruction") == 0) __builtin_trap();
  if (std::strcmp(kind, "stack_overflow") == 0) Recurse(0);
  if (std::strcmp(kind, "abort") == 0) std::abort();
  if (std::strcmp(kind, "second_thread") == 0) {
    HANDLE thread = CreateThread(nullptr, 0, CrashingThread, nullptr, 0, nullptr);
    WaitForSingleObject(thread, INFINITE);
  }
  if (std::strcmp(kind, "removed_handler") == 0) {
    ORemoveCrashHandler();
    NullWrite();
  }
  if (std::strcmp(kind, "uncaught_exception") == 0) ThrowUncaught();
  return 4;
}
