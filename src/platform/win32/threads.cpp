/*
 * Keeps one value per thread in a fiber-local slot and hands it to a hook when the thread ends.
 */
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

bool SetThreadValue(void* value) noexcept {
  if (threadSlot == FLS_OUT_OF_INDEXES) return false;
  const DWORD error = GetLastError();
  const bool set = FlsSetValue(threadSlot, value) != 0;
  SetLastError(error);
  return set;
}

void ForgetThreadValue() noexcept {}

std::uint64_t ThreadId() noexcept { return GetCurrentThreadId(); }

std::uint64_t ProcessId() noexcept { return GetCurrentProcessId(); }

}  // namespace otrace::platform
