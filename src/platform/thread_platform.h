// The threads side of the platform seam, for the library that any number
// of threads call at once: a value of each thread's own, read inline, with
// a hook that runs when a thread that set one ends, the ids that an error
// log's sections are headed with, pages for the rings, a hook in the child
// of a fork, and a crash stack for threads that have none. The per-platform
// header "thread_native.h" supplies the inline read.
#ifndef OTRACE_THREAD_PLATFORM_H
#define OTRACE_THREAD_PLATFORM_H

#include <cstddef>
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

// Called in the child of a fork, on the thread that forked, before fork
// returns there. Set at load; the system forgets it when the library is
// unloaded. Where processes do not fork, never called.
using ForkHook = void (*)();
void WatchForks(ForkHook child) noexcept;

// void* ThreadValue() noexcept;  -- inline, in thread_native.h
// Sets the calling thread's value, which the hook gets when the thread
// ends, unless a signal handler on this thread set one meanwhile: returns
// the value the thread keeps (value, the handler's, or nullptr when the
// platform cannot keep one).
// ForgetThreadValue clears it for an ending thread, without the hook.
void* SetThreadValue(void* value) noexcept;
void ForgetThreadValue() noexcept;

// The calling thread's id as the system shows it (the kernel's thread id on
// Linux), and the process's.
std::uint64_t ThreadId() noexcept;
std::uint64_t ProcessId() noexcept;

// Zero-filled memory of its own pages, nullptr when the system refuses it;
// pages are only made resident as they are written. Safe in a signal
// handler where the system's call is (mmap is, in practice).
void* MapPages(std::size_t bytes) noexcept;
void UnmapPages(void* pages, std::size_t bytes) noexcept;

// A crash stack: an alternate signal stack with a guard page below it.
struct CrashStack {
  void* mapping;     // the guard page, then the stack; nullptr when none
  std::size_t size;  // of the mapping
};

// Gives the calling thread a crash stack when the process's SIGSEGV action
// asks to run on one (SA_ONSTACK) and the thread has no alternate stack, so
// that a stack overflow there can still be handled. Leaves *stack empty
// otherwise, and where there are no alternate stacks.
void GiveCrashStackIfWanted(CrashStack* stack) noexcept;
// On the stack's own thread, as it ends: stops using the stack, unless the
// thread is running on it, and unmaps it.
void ReturnCrashStack(CrashStack* stack) noexcept;
// Unmaps the stack of a thread that no longer exists (in a forked child).
void DropCrashStack(CrashStack* stack) noexcept;

}  // namespace otrace::platform

#endif  // OTRACE_THREAD_PLATFORM_H
