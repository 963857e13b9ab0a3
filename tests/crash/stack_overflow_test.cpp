// Telling a stack overflow from another SIGSEGV: the rule on chosen values,
// then real overflows in forked children, on the main thread and on a
// thread with a small stack, against a plain bad pointer.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
#include "stack_overflow.h"
}

#include "allocation_counter.h"

namespace {

// A fault counts as an overflow when it lies below the stack's low end and not too far below the
// stack pointer, which may itself have left the stack. The cases step over each of these
// conditions in turn.
TEST(StackOverflow, TheRule) {
  const uintptr_t low = 0x7ffd00000000;
  const uintptr_t high = 0x7ffd00800000;
  struct Case {
    const char* what;
    uintptr_t fault;
    uintptr_t sp;
    bool overflow;
  };
  // The stack is 8 MiB. In the red zone case the fault is 120 bytes below sp, within the 128 that
  // x86-64 code may use without moving it. In the large frame case sp is 2 MiB below the stack and
  // the fault 64 bytes above sp, so the distance from the low end alone cannot decide.
  const Case cases[] = {
      {"a push into the guard page", low - 8, low, true},
      {"a call with sp already below", low - 0x1008, low - 0x1000, true},
      {"the red zone below sp", low - 100, low + 20, true},
      {"a probe 60 KiB below sp", low - 60 * 1024, low + 100, true},
      {"a large frame: sp far below, the fault above it", low - 0x200000 + 64, low - 0x200000, true},
      {"too far below sp", low - CRASH_STACK_REACH - 0x2000, low + 0x1000, false},
      {"inside the stack", low + 0x100, low + 0x80, false},
      {"a null pointer", 0x10, low + 0x1000, false},
      {"above the stack", high + 0x10, high - 0x100, false},
      {"sp not on this stack", low - 8, high + 0x1000, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(otrace_crash_is_stack_overflow(c.fault, c.sp, low, high) != 0, c.overflow) << c.what;
  }
  // The same fault and sp as in the first case, which is an overflow with the bounds in order.
  EXPECT_FALSE(otrace_crash_is_stack_overflow(low - 8, low, high, low)) << "bounds the wrong way round";
}

TEST(StackOverflow, FindsTheStackOfTheStackPointer) {
  int here = 0;
  // The address of a local variable is close enough to the stack pointer to lie on the same stack.
  const uintptr_t sp = reinterpret_cast<uintptr_t>(&here);
  uintptr_t low = 0;
  uintptr_t high = 0;
  otrace_test::StartCountingAllocations();
  const int found = otrace_crash_find_stack(sp, &low, &high);
  EXPECT_EQ(otrace_test::StopCountingAllocations(), 0);
  ASSERT_TRUE(found);
  EXPECT_LE(low, sp);
  EXPECT_LT(sp, high);
  // A pointer that left its stack downwards finds the stack above it. The
  // main thread's stack has a gap of at least a page below it.
  uintptr_t below_low = 0;
  uintptr_t below_high = 0;
  // The handler depends on this: after an overflow the saved stack pointer can already be below
  // the mapping.
  ASSERT_TRUE(otrace_crash_find_stack(low - 8, &below_low, &below_high));
  EXPECT_EQ(below_low, low);
  EXPECT_EQ(below_high, high);
}

// The verdict of the child's SIGSEGV handler, as its exit code.
constexpr int kOverflow = 40;
// The three codes differ from 0, which a child gives when its body returns without a fault.
constexpr int kOther = 41;
constexpr int kUnknown = 42;

// Takes the stack pointer from the saved context, because the handler itself runs on the alternate
// stack. It leaves with _exit, which may be called in a signal handler and skips the exit work of
// the forked test program.
void OnSegv(int, siginfo_t* info, void* context) {
  const uintptr_t sp = otrace_crash_stack_pointer(context);
  uintptr_t low = 0;
  uintptr_t high = 0;
  if (sp == 0 || !otrace_crash_find_stack(sp, &low, &high)) _exit(kUnknown);
  _exit(otrace_crash_is_stack_overflow(reinterpret_cast<uintptr_t>(info->si_addr), sp, low, high) ? kOverflow
                                                                                                   : kOther);
}

void InstallHandler() {
  // Allocated before the fault and kept for the life of the process. There is one block, so only
  // one thread of a process may use it at a time; each child here installs it from a single
  // thread.
  static char* alternate = static_cast<char*>(std::malloc(256 * 1024));
  stack_t stack{};
  stack.ss_sp = alternate;
  stack.ss_size = 256 * 1024;
  sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = OnSegv;
  // Without SA_ONSTACK the kernel would have no room for the handler's frame on the exhausted
  // stack and would kill the child.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigaction(SIGSEGV, &action, nullptr);
  sigaction(SIGBUS, &action, nullptr);
}

volatile int sink;
// Never reached: the recursions run until the stack is gone.
volatile int never = -1;

// The volatile array keeps the frame in memory, and reading it after the call keeps the compiler
// from turning the recursion into a loop that uses no stack.
__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  if (depth == never) return 0;
  return Recurse(depth + 1) + frame[0];
}

// Each frame is larger than a usual guard page, so the stack pointer can step past it. Touching
// both ends makes the frame's whole reach count; at most five fit on a 256 KiB stack.
__attribute__((noinline)) int RecurseLarge(int depth) {
  volatile char frame[48 * 1024];
  frame[sizeof frame - 1] = static_cast<char>(depth);
  frame[0] = static_cast<char>(depth);
  if (depth == never) return 0;
  return RecurseLarge(depth + 1) + frame[0] + frame[sizeof frame - 1];
}

void* ThreadRecurse(void* large) {
  // Must run on this thread: an alternate stack belongs to the thread that sets it, unlike the
  // signal action, which is the process's.
  InstallHandler();
  sink = large != nullptr ? RecurseLarge(0) : Recurse(0);
  return nullptr;
}

// The sanitizers would stop the child before the fault it is there for.
__attribute__((noinline, no_sanitize("address", "undefined"))) void ReadAt(uintptr_t address) {
  sink = *reinterpret_cast<volatile int*>(address);
}

// Gives the exit code, or the negative signal number if a signal ended the child, so a handler
// that failed to run cannot pass for a verdict.
int RunChild(void (*body)()) {
  const pid_t child = fork();
  if (child == 0) {
    // A child that hangs is ended by SIGALRM, and waitpid below returns.
    alarm(20);
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

void OnThread(bool large) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  // The argument is only a flag: the address of attr is passed for its being non-null and is not
  // read through.
  pthread_create(&thread, &attr, ThreadRecurse, large ? &attr : nullptr);
  pthread_join(thread, nullptr);
}

TEST(StackOverflow, RealOverflowsAndABadPointer) {
  struct Case {
    const char* what;
    void (*body)();
    int expected;
  };
  const Case cases[] = {
      {"main thread", [] {
         InstallHandler();
         sink = Recurse(0);
       },
       kOverflow},
      {"main thread, large frames", [] {
         InstallHandler();
         sink = RecurseLarge(0);
       },
       kOverflow},
      {"small thread stack", [] { OnThread(false); }, kOverflow},
      {"small thread stack, large frames", [] { OnThread(true); }, kOverflow},
      {"a null pointer", [] {
         InstallHandler();
         ReadAt(0);
       },
       kOther},
      {"an unmapped address", [] {
         InstallHandler();
         ReadAt(0x10000000000);
       },
       kOther},
  };
  // Each case needs its own child, since the handler ends the process it runs in.
  for (const Case& c : cases) EXPECT_EQ(RunChild(c.body), c.expected) << c.what;
}

}  // namespace
