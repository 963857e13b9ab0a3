#include "thread_platform.h"

namespace otrace::platform {

DWORD threadSlot = FLS_OUT_OF_INDEXES;

namespace {

ThreadExitHook exitHook;

void WINAPI ThreadEnds(void* value) {
  if (value != nullptr) exitHook(value);
}

}  // namespace

void WatchThreadExits(ThreadExitHook hook) noexcept {
  // Set before the slot exists, because ThreadEnds calls the hook without checking it for null.
  exitHook = hook;
  threadSlot = FlsAlloc(ThreadEnds);
}

void StopWatchingThreadExits() noexcept {
  // FlsFree runs ThreadEnds for values still set, so the hook must still be callable here.
  if (threadSlot != FLS_OUT_OF_INDEXES) (void)FlsFree(threadSlot);
  threadSlot = FLS_OUT_OF_INDEXES;
}

// Windows processes do not fork.
void WatchForks(ForkHook /*child*/) noexcept {}

// No signal handler interrupts a thread here, so nothing can set the value
// meanwhile.
void* SetThreadValue(void* value) noexcept {
  if (threadSlot == FLS_OUT_OF_INDEXES) return nullptr;
  const DWORD error = GetLastError();
  const bool set = FlsSetValue(threadSlot, value) != 0;
  SetLastError(error);
  return set ? value : nullptr;
}

void ForgetThreadValue() noexcept {}

std::uint64_t ThreadId() noexcept { return GetCurrentThreadId(); }

std::uint64_t ProcessId() noexcept { return GetCurrentProcessId(); }

void* MapPages(std::size_t bytes) noexcept {
  const DWORD error = GetLastError();
  void* const pages = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  SetLastError(error);
  return pages;
}

void UnmapPages(void* pages, std::size_t /*bytes*/) noexcept {
  const DWORD error = GetLastError();
  (void)VirtualFree(pages, 0, MEM_RELEASE);
  SetLastError(error);
}

// Windows has no alternate signal stacks: the crash companion logs a stack
// overflow on the overflowed thread, on a stack of its own that it commits
// at install, so no thread needs one here.
void GiveCrashStackIfWanted(CrashStack* stack) noexcept { *stack = CrashStack{nullptr, 0}; }
void ReturnCrashStack(CrashStack* stack) noexcept { *stack = CrashStack{nullptr, 0}; }
void DropCrashStack(CrashStack* stack) noexcept { *stack = CrashStack{nullptr, 0}; }

}  // namespace otrace::platform
