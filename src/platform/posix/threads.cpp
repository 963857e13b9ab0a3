#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "crash_stack_size.h"
#include "thread_platform.h"

namespace otrace::platform {

__thread void* threadValue;

namespace {

pthread_key_t exitKey;
bool watching;

// Measured at load, so that a thread's first breadcrumb, which may come
// from a signal handler, asks the system nothing it need not.
std::size_t pageSize = 4096;
std::size_t crashStackSize;

// The crash companion's own size, so that it takes this stack as its own.
void MeasurePages() noexcept {
  const long page = sysconf(_SC_PAGESIZE);
  if (page > 0) pageSize = static_cast<std::size_t>(page);
  crashStackSize = otrace_crash_stack_size(pageSize, sysconf(_SC_MINSIGSTKSZ));
}

}  // namespace

void WatchThreadExits(ThreadExitHook hook) noexcept {
  MeasurePages();
  watching = pthread_key_create(&exitKey, hook) == 0;
}

void StopWatchingThreadExits() noexcept {
  if (watching) (void)pthread_key_delete(exitKey);
  // With the flag down, a second stop does nothing and later sets skip the deleted key.
  watching = false;
}

// glibc keeps a fork handler with the module that registered it (through
// the module's __dso_handle) and drops it when dlclose unloads the module,
// so it never calls into an unloaded library.
void WatchForks(ForkHook child) noexcept { (void)pthread_atfork(nullptr, nullptr, child); }

// A handler that interrupts this and sets a value of its own sets the key
// as well, perhaps before our pthread_setspecific: the compare-and-swap,
// one step for a signal, tells which value stays, and the key is made to
// name that one.
void* SetThreadValue(void* value) noexcept {
  if (watching && pthread_setspecific(exitKey, value) != 0) return threadValue;
  void* kept = nullptr;
  if (__atomic_compare_exchange_n(&threadValue, &kept, value, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) return value;
  if (watching) (void)pthread_setspecific(exitKey, kept);
  return kept;
}

void ForgetThreadValue() noexcept { threadValue = nullptr; }

// The kernel's id, as the crash log's "Thread:" line shows it.
std::uint64_t ThreadId() noexcept { return static_cast<std::uint64_t>(syscall(SYS_gettid)); }

std::uint64_t ProcessId() noexcept { return static_cast<std::uint64_t>(getpid()); }

void* MapPages(std::size_t bytes) noexcept {
  void* const pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : pages;
}

void UnmapPages(void* pages, std::size_t bytes) noexcept { (void)munmap(pages, bytes); }

void GiveCrashStackIfWanted(CrashStack* stack) noexcept {
  *stack = CrashStack{nullptr, 0};
  struct sigaction action {};
  if (sigaction(SIGSEGV, nullptr, &action) != 0 || (action.sa_flags & SA_ONSTACK) == 0) return;
  if ((action.sa_flags & SA_SIGINFO) == 0 && (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN)) return;
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;

  const std::size_t size = pageSize + crashStackSize;
  char* const mapping = static_cast<char*>(MapPages(size));
  if (mapping == nullptr) return;
  stack_t ours{};
  ours.ss_sp = mapping + pageSize;
  ours.ss_size = crashStackSize;
  if (mprotect(mapping, pageSize, PROT_NONE) != 0 || sigaltstack(&ours, nullptr) != 0) {
    UnmapPages(mapping, size);
    return;
  }
  *stack = CrashStack{mapping, size};
}

void ReturnCrashStack(CrashStack* stack) noexcept {
  if (stack->mapping == nullptr) return;
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_ONSTACK) != 0) return;
  if (current.ss_sp == static_cast<char*>(stack->mapping) + pageSize) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    if (sigaltstack(&off, nullptr) != 0) return;
  }
  DropCrashStack(stack);
}

void DropCrashStack(CrashStack* stack) noexcept {
  if (stack->mapping != nullptr) UnmapPages(stack->mapping, stack->size);
  *stack = CrashStack{nullptr, 0};
}

}  // namespace otrace::platform
