/*
 * Keeps each thread's value in a thread-local for reading and, while watching, in a pthread key
 * whose destructor is the hook.
 */
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "thread_platform.h"

namespace otrace::platform {

__thread void* threadValue;

namespace {

pthread_key_t exitKey;
bool watching;

}  // namespace

void WatchThreadExits(ThreadExitHook hook) noexcept { watching = pthread_key_create(&exitKey, hook) == 0; }

void StopWatchingThreadExits() noexcept {
  if (watching) (void)pthread_key_delete(exitKey);
  // With the flag down, a second stop does nothing and later sets skip the deleted key.
  watching = false;
}

bool SetThreadValue(void* value) noexcept {
  // The key goes first: if it fails, the thread-local keeps its old value.
  if (watching && pthread_setspecific(exitKey, value) != 0) return false;
  threadValue = value;
  return true;
}

void ForgetThreadValue() noexcept { threadValue = nullptr; }

// The kernel's id, as the crash log's "Thread:" line shows it.
std::uint64_t ThreadId() noexcept { return static_cast<std::uint64_t>(syscall(SYS_gettid)); }

std::uint64_t ProcessId() noexcept { return static_cast<std::uint64_t>(getpid()); }

}  // namespace otrace::platform
