// The calls a host makes in its hot loops -- a breadcrumb, a clock read and
// an in-limit time check -- allocate nothing and make no system call. Each
// call is repeated past the ring's wrap, after one untimed warm-up call that
// lets the dynamic linker bind it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <string>

#include "allocation_counter.h"
#include "otrace.h"
#include "syscall_trap.h"

namespace otrace_test {
namespace {

constexpr int kRepeats = 200;  // over three times round the 64-entry ring
constexpr double kFarLimit = 1e9;

char longText[400];

void Breadcrumb() {
  for (int i = 0; i < kRepeats; ++i) OLogFunctionTrace("render_frame", nullptr);
}

void BreadcrumbWithText() {
  for (int i = 0; i < kRepeats; ++i) OLogFunctionTrace("render_frame", " frame=000123 ok=yes");
}

// Both name and text longer than an entry: the cut path.
void LongBreadcrumb() {
  std::memset(longText, 'x', sizeof longText - 1);
  for (int i = 0; i < kRepeats; ++i) OLogFunctionTrace(longText, longText);
}

// Names alone past the blocks a breadcrumb stores inline: one held in
// registers a call further on, and one measured, then copied.
void LongNames() {
  std::memset(longText, 'x', sizeof longText - 1);
  for (int i = 0; i < kRepeats; ++i) {
    OLogFunctionTrace("Renderer::submit_command_buffers_", nullptr);
    OLogFunctionTrace(longText, nullptr);
  }
}

void ClockRead() {
  for (int i = 0; i < kRepeats; ++i) {
    volatile double now = OStartFunctionTimer();
    (void)now;
  }
}

void InLimitCheck() {
  for (int i = 0; i < kRepeats; ++i) OLogFunctionTraceMaxTime("render_frame", OStartFunctionTimer(), kFarLimit);
}

// A limit that is not a number also takes the breadcrumb path.
void NotANumberLimit() {
  for (int i = 0; i < kRepeats; ++i) OLogFunctionTraceMaxTime("render_frame", OStartFunctionTimer(), std::nan(""));
}

// A sandbox (a container's own filter, a kernel without seccomp) may refuse
// the filter; the check cannot run there.
constexpr char kFilterRefused[] = "the kernel refused the seccomp filter";

void Nothing() {}

void ReadClockDirectly() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
}

// clock_gettime is normally served in user space by the vDSO. Where the
// machine's clock source has no such fast path the read itself is a system
// call that no library can avoid; the checks then let exactly that call
// through and still trap every other one. Returns the call to let through,
// or -1.
int ClockSyscallToAllow() {
  static const int allowed = [] {
    const TrapOutcome outcome = RunTrappingSyscalls(Nothing, ReadClockDirectly, -1);
    if (outcome.syscall != SYS_clock_gettime) return -1;
    std::printf("note: clock_gettime makes system call %d on this machine (vDSO %s); the checks allow "
                "that call and trap every other\n",
                outcome.syscall, getauxval(AT_SYSINFO_EHDR) != 0 ? "present, no fast path" : "absent");
    return outcome.syscall;
  }();
  return allowed;
}

// libotrace_mt gives a thread a crash stack with its first breadcrumb when
// the SIGSEGV action runs on one: the breadcrumbs after it cost what they
// did. The action is the process's, put in place before the first and put
// back after it, so that a later fault in this process is not swallowed.
void OnSegv(int) {}

void BreadcrumbAfterACrashStack() {
  struct sigaction action {};
  action.sa_handler = OnSegv;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  struct sigaction before {};
  sigaction(SIGSEGV, &action, &before);
  Breadcrumb();
  sigaction(SIGSEGV, &before, nullptr);
}

struct HotPathCase {
  const char* label;
  void (*run)();
  void (*warmUp)() = nullptr;  // run first, unchecked; run itself when null
};

void PrintTo(const HotPathCase& c, std::ostream* os) { *os << c.label; }

class HotPath : public ::testing::TestWithParam<HotPathCase> {};

TEST_P(HotPath, AllocatesNothing) {
  if (!AllocationCountingAvailable()) GTEST_SKIP() << "the sanitizer owns the allocation functions";
  const HotPathCase& c = GetParam();
  (c.warmUp != nullptr ? c.warmUp : c.run)();
  StartCountingAllocations();
  c.run();
  EXPECT_EQ(StopCountingAllocations(), 0);
}

TEST_P(HotPath, MakesNoSystemCall) {
  if (!SyscallTrapSupported()) GTEST_SKIP() << "no seccomp filter for this architecture";
  const HotPathCase& c = GetParam();
  const TrapOutcome outcome =
      RunTrappingSyscalls(c.warmUp != nullptr ? c.warmUp : c.run, c.run, ClockSyscallToAllow());
  if (outcome.filterRefused) GTEST_SKIP() << kFilterRefused;
  ASSERT_STREQ(outcome.fault, "");
  ASSERT_TRUE(outcome.ran);
  EXPECT_EQ(outcome.syscall, -1) << "system call number " << outcome.syscall;
}

INSTANTIATE_TEST_SUITE_P(Calls, HotPath,
                         ::testing::Values(HotPathCase{"breadcrumb", Breadcrumb},
                                           HotPathCase{"breadcrumb_text", BreadcrumbWithText},
                                           HotPathCase{"long_breadcrumb", LongBreadcrumb},
                                           HotPathCase{"long_names", LongNames},
                                           HotPathCase{"breadcrumb_after_a_crash_stack", Breadcrumb,
                                                       BreadcrumbAfterACrashStack},
                                           HotPathCase{"clock_read", ClockRead},
                                           HotPathCase{"in_limit_check", InLimitCheck},
                                           HotPathCase{"nan_limit_check", NotANumberLimit}),
                         [](const ::testing::TestParamInfo<HotPathCase>& info) { return info.param.label; });

// The controls show that both probes see the library: a call that does
// allocate and make system calls is caught.
class HotPathControl : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/otrace-hot-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    scratch_ = pattern;
    ASSERT_EQ(getcwd(previous_, sizeof previous_), previous_);
    ASSERT_EQ(chdir(scratch_.c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(previous_), 0);
    (void)std::system(("rm -rf '" + scratch_ + "'").c_str());
  }

 private:
  std::string scratch_;
  char previous_[4096] = {};
};

void ErrorLog() { OErrr("%s", "x"); }

TEST_F(HotPathControl, TrapCatchesTheSystemCallsOfAnErrorLog) {
  if (!SyscallTrapSupported()) GTEST_SKIP() << "no seccomp filter for this architecture";
  const TrapOutcome outcome = RunTrappingSyscalls(Nothing, ErrorLog, ClockSyscallToAllow());
  if (outcome.filterRefused) GTEST_SKIP() << kFilterRefused;
  ASSERT_STREQ(outcome.fault, "");
  ASSERT_TRUE(outcome.ran);
  EXPECT_NE(outcome.syscall, -1);
}

// A message longer than the log's buffer is formatted through a stream,
// which allocates.
TEST_F(HotPathControl, CounterSeesAnAllocationInsideTheLibrary) {
  if (!AllocationCountingAvailable()) GTEST_SKIP() << "the sanitizer owns the allocation functions";
  const std::string message(40000, 'm');
  StartCountingAllocations();
  OErrr("%s", message.c_str());
  EXPECT_GT(StopCountingAllocations(), 0);
}

}  // namespace
}  // namespace otrace_test
