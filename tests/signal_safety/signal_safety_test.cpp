// The error-log paths as a crash handler uses them: run inside signal
// handlers they allocate nothing, fit a small alternate stack, survive a
// crash inside the library itself, and finish even when the heap's lock is
// held by the code that crashed.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#define OTRACE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OTRACE_TEST_ASAN 1
#endif
#endif
#ifndef OTRACE_TEST_ASAN
#define OTRACE_TEST_ASAN 0
#endif

namespace otrace_test {
namespace {

// The library of the running test, for the signal handlers.
Library* library;

// Each test loads the library afresh (through the fixture) in a scratch
// folder; the test program defines the allocation functions and exports
// them, so the library's calls reach the counter.
class SignalSafety : public OtraceTest {
 protected:
  void SetUp() override { library = &lib_; }
  void TearDown() override { library = nullptr; }
};

std::vector<int> OneTo(int last) {
  std::vector<int> numbers;
  for (int n = 1; n <= last; ++n) numbers.push_back(n);
  return numbers;
}

void MakeOldLogs() { MakeLogs(OneTo(32)); }

std::vector<std::string> LogNames(int last) {
  std::vector<std::string> names;
  for (int n = 1; n <= last; ++n) names.push_back(LogName(n).substr(sizeof "errorlogs/" - 1));
  return names;
}

// Runs fn inside a SIGUSR1 handler and returns the allocations made meanwhile.
void (*handlerBody)();
long handlerAllocations;

void CountingHandler(int) {
  StartCountingAllocations();
  handlerBody();
  handlerAllocations = StopCountingAllocations();
}

long AllocationsInsideAHandler(void (*body)()) {
  handlerBody = body;
  handlerAllocations = -1;
  struct sigaction action {};
  action.sa_handler = CountingHandler;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  sigaction(SIGUSR1, &action, &previous);
  raise(SIGUSR1);
  sigaction(SIGUSR1, &previous, nullptr);
  return handlerAllocations;
}

struct PathCase {
  const char* label;
  void (*setUp)();
  void (*body)();
  void (*check)();
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.label; }

class InsideAHandler : public SignalSafety, public ::testing::WithParamInterface<PathCase> {};

TEST_P(InsideAHandler, ErrorLogPathsAllocateNothing) {
  const PathCase& c = GetParam();
  c.setUp();
  const long allocations = AllocationsInsideAHandler(c.body);
  c.check();
  if (!AllocationCountingAvailable()) GTEST_SKIP() << "the sanitizer owns the allocation functions";
  EXPECT_EQ(allocations, 0);
}

const std::string kLongEntry(255, 'e');
const std::string kSafeMessage(OTRACE_SAFE_MESSAGE_SIZE, 'm');

void FullRing() {
  for (int i = 0; i < 64; ++i) library->LogFunctionTrace(kLongEntry.c_str(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, InsideAHandler,
    ::testing::Values(
        PathCase{"PlainLog",
                 [] {
                   library->Errr("first");
                   library->LogFunctionTrace("crumb", nullptr);
                 },
                 [] { library->Errr("plain %d %s", 42, "log"); },
                 [] { EXPECT_EQ(ReadFile(LogName(2)), ExpectedLog("plain 42 log", {"crumb"})); }},
        PathCase{"MessageOfTheSafeSize", [] { library->LogFunctionTrace("crumb", nullptr); },
                 [] { library->Errr("%s", kSafeMessage.c_str()); },
                 [] { EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog(kSafeMessage, {"crumb"})); }},
        PathCase{"FirstLogRotates",
                 [] {
                   MakeOldLogs();
                   FullRing();
                 },
                 [] { library->Errr("rotated"); },
                 [] {
                   EXPECT_EQ(ListFolder("errorlogs"), LogNames(1));
                   EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog("rotated", std::vector<std::string>(64, kLongEntry)));
                 }},
        PathCase{"Clearing", [] { MakeOldLogs(); }, [] { library->ClearErrorLog(); },
                 [] { EXPECT_EQ(ListFolder("errorlogs"), std::vector<std::string>{}); }},
        PathCase{"TimeLimitLog", [] { (void)library->StartFunctionTimer(); },
                 [] { library->LogFunctionTraceMaxTime("slow", -100.0, 1.0); },
                 [] {
                   const std::string log = ReadFile(LogName(1));
                   EXPECT_EQ(log.rfind("Error:Function (slow) took too long, 10", 0), 0u) << log;
                 }}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.label); });

// Waits for a child, killing it if it has not ended within the limit.
int WaitWithin(pid_t pid, std::chrono::seconds limit, bool* hung) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  *hung = false;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      *hung = true;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

constexpr std::chrono::seconds kHangLimit{10};

// glibc finds a double free and aborts inside free(), holding the heap's
// lock, while a second thread is alive. The abort handler's log, the first
// of the process, must clear 32 old logs: nothing on that path may wait for
// the lock.
void AbortHandler(int signal) {
  library->Errr("abort: signal %d", signal);
  ::signal(SIGABRT, SIG_DFL);
  raise(SIGABRT);
}

void* SleepUntilTheEnd(void* fd) {
  char byte;
  (void)!read(*static_cast<int*>(fd), &byte, 1);
  return nullptr;
}

[[noreturn]] void DoubleFreeWithASecondThread() {
  static int gate[2];
  if (pipe(gate) != 0) _exit(3);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, SleepUntilTheEnd, &gate[0]) != 0) _exit(3);
  signal(SIGABRT, AbortHandler);
  library->LogFunctionTrace("before the double free", nullptr);
  // Fill this size's thread cache, so that the frees below reach the arena
  // and its lock.
  void* blocks[8];
  for (void*& block : blocks) block = malloc(1000);
  for (int i = 0; i < 7; ++i) free(blocks[i]);
  void* volatile twice = blocks[7];
  free(twice);
  free(twice);
  _exit(4);
}

TEST_F(SignalSafety, DoubleFreeAbortWithASecondThreadWritesItsLog) {
  if (OTRACE_TEST_ASAN) GTEST_SKIP() << "the sanitizer replaces the heap and reports the double free itself";
  MakeOldLogs();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) DoubleFreeWithASecondThread();
  bool hung = false;
  const int status = WaitWithin(pid, kHangLimit, &hung);
  ASSERT_FALSE(hung) << "the abort handler hung";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;
  EXPECT_EQ(ListFolder("errorlogs"), LogNames(1));
  EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog("abort: signal 6", {"before the double free"}));
}

// A crash handler on a 16 KiB alternate stack with a guard page below it:
// a full ring of the longest entries, the clearing of 32 old logs and then
// the time-limit log all fit. The handler reports how much of the stack was
// used, counted from the bottom up over a painted pattern; the figure
// includes the kernel's own signal frame.
constexpr std::size_t kAltStackSize = 16384;
constexpr unsigned char kPaint = 0xA5;

unsigned char* altStack;
int reportFd;
double timedStart;

void ReportStackAndExit(int) {
  library->Errr("crash %d", 11);
  library->LogFunctionTraceMaxTime("slow", timedStart, 1.0);
  std::size_t untouched = 0;
  while (untouched < kAltStackSize && altStack[untouched] == kPaint) ++untouched;
  const std::size_t used = kAltStackSize - untouched;
  (void)!write(reportFd, &used, sizeof used);
  _exit(0);
}

[[noreturn]] void CrashOnASmallStack(int fd) {
  const long page = sysconf(_SC_PAGESIZE);
  auto* mapping = static_cast<unsigned char*>(
      mmap(nullptr, kAltStackSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (mapping == MAP_FAILED || mprotect(mapping, page, PROT_NONE) != 0) _exit(3);
  altStack = mapping + page;
  memset(altStack, kPaint, kAltStackSize);
  reportFd = fd;
  stack_t stack{};
  stack.ss_sp = altStack;
  stack.ss_size = kAltStackSize;
  struct sigaction action {};
  action.sa_handler = ReportStackAndExit;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  if (sigaltstack(&stack, nullptr) != 0 || sigaction(SIGSEGV, &action, nullptr) != 0) _exit(3);

  FullRing();
  timedStart = library->StartFunctionTimer() - 100.0;
  *static_cast<volatile int*>(nullptr) = 1;
  _exit(4);
}

TEST_F(SignalSafety, ErrorLogsFitASixteenKilobyteAlternateStack) {
  if (OTRACE_TEST_ASAN) GTEST_SKIP() << "instrumented code needs more stack than the library itself";
  MakeOldLogs();
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) CrashOnASmallStack(report[1]);
  close(report[1]);
  bool hung = false;
  const int status = WaitWithin(pid, kHangLimit, &hung);
  ASSERT_FALSE(hung);
  std::size_t used = 0;
  const bool reported = read(report[0], &used, sizeof used) == sizeof used;
  close(report[0]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the handler did not finish: " << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "exit");
  ASSERT_TRUE(reported);
  std::cout << "[ stack    ] the handler used " << used << " of " << kAltStackSize
            << " bytes of its alternate stack (signal frame included)\n";
  RecordProperty("alternate_stack_bytes_used", static_cast<int>(used));
  EXPECT_EQ(ListFolder("errorlogs"), LogNames(2));
  EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog("crash 11", std::vector<std::string>(64, kLongEntry)));
  EXPECT_EQ(ReadFile(LogName(2)).rfind("Error:Function (slow) took too long, 10", 0), 0u);
}

// A crash inside OErrr itself (a bad pointer for "%s"): the handler's own log
// finds the library's log buffer in use and builds its log on its stack,
// still without allocating for a message of the safe size. The trace, not
// yet drained by the call that crashed, goes into that log.
int nestedReportFd;

void LogFromInsideAHandler(int) {
  StartCountingAllocations();
  library->Errr("crashed inside: %s", kSafeMessage.c_str());
  const long allocations = StopCountingAllocations();
  (void)!write(nestedReportFd, &allocations, sizeof allocations);
  _exit(0);
}

TEST_F(SignalSafety, CrashInsideAnErrorLogStillLeavesALogWithTheTrace) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    nestedReportFd = report[1];
    signal(SIGSEGV, LogFromInsideAHandler);
    library->LogFunctionTrace("older", nullptr);
    library->LogFunctionTrace("newer", nullptr);
    const char* volatile bad = reinterpret_cast<const char*>(uintptr_t{16});
    library->Errr("%s", bad);
    _exit(4);
  }
  close(report[1]);
  bool hung = false;
  const int status = WaitWithin(pid, kHangLimit, &hung);
  ASSERT_FALSE(hung);
  long allocations = -1;
  const bool reported = read(report[0], &allocations, sizeof allocations) == sizeof allocations;
  close(report[0]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  ASSERT_TRUE(reported);
  EXPECT_EQ(ReadFile(LogName(1)), "");
  EXPECT_EQ(ReadFile(LogName(2)), ExpectedLog("crashed inside: " + kSafeMessage, {"newer", "older"}));
  if (AllocationCountingAvailable()) {
    EXPECT_EQ(allocations, 0);
  }
}

}  // namespace
}  // namespace otrace_test
