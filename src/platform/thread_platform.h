// The threads side of the platform seam, for the library that any number
// of threads call at once: a value of each thread's own, read inline, with
// a hook that runs when a thread that set one ends, and the ids that an
// error log's sections are headed with. The per-platform header
// "thread_native.h" supplies the inline read.
#ifndef OTRACE_THREAD_PLATFORM_H
#define OTRACE_THREAD_PLATFORM_H

#include <cstdint>

#include "thread_native.h"

namespace otrace::platform {

// Called on an ending thread with the value it set; never after
// StopWatchingThreadExits.
using ThreadExitHook = void (*)(void* value);

// At load and at unload. Nothing stays registered once stopped: a library
// unloaded afterwards leaves nothing that could call into it.
void WatchThreadExits(ThreadExitHook hook) noexcept;
void StopWatchingThreadExits() noexcept;

// void* ThreadValue() noexcept;  -- inline, in thread_native.h
// Sets the calling thread's value (false when the platform cannot keep
// one); the hook gets it when the thread ends.
// ForgetThreadValue clears it for an ending thread, without the hook.
bool SetThreadValue(void* value) noexcept;
void ForgetThreadValue() noexcept;

// The calling thread's id as the system shows it (the kernel's thread id on
// Linux), and the process's.
std::uint64_t ThreadId() noexcept;
std::uint64_t ProcessId() noexcept;

}  // namespace otrace::platform

#endif  // OTRACE_THREAD_PLATFORM_H
