// Windows: the thread's value lives in a fiber-local slot, whose callback
// also tells when the thread ends; the slot is freed at unload. Reading the
// slot clears the thread's last-error value, which is the caller's, so it
// is put back.
#ifndef OTRACE_THREAD_NATIVE_H
#define OTRACE_THREAD_NATIVE_H

#include "platform_native.h"

namespace otrace::platform {

extern DWORD threadSlot;

inline void* ThreadValue() noexcept {
  if (threadSlot == FLS_OUT_OF_INDEXES) return nullptr;
  const DWORD error = GetLastError();
  void* const value = FlsGetValue(threadSlot);
  SetLastError(error);
  return value;
}

}  // namespace otrace::platform

#endif  // OTRACE_THREAD_NATIVE_H
