// Crash capture: each case crashes a forked child with the handler installed
// and checks what it left behind: how the child ended, exactly one log (or
// none), its first line, the frame lines, the breadcrumbs newest first, and
// that the handler allocated nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "crash_sites.h"
#include "fixture.h"
#include "otrace.h"
#include "otrace.hpp"
#include "otrace_crash.h"
#include "write_hook.h"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer would take these signals first and report them itself;
// here the crash handler under test must be the first.
extern "C" const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:handle_sigtrap=0:"
         "allow_user_segv_handler=1";
}
#endif

namespace otrace_test {
namespace {

// Hang guard only: a case normally ends in well under a second.
constexpr int kHangGuardSeconds = 60;

// Allocations counted in the child, read by the parent after the child died.
std::atomic<long>* sharedCount;

// ---- What the children do -------------------------------------------------

void RunThread(void* (*body)(void*)) {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, body, nullptr) != 0) _exit(95);
  (void)pthread_join(thread, nullptr);
}

void NullDereference() {
  StartCountingAllocations();
  crash_site_null_dereference();
}

void Abort() {
  StartCountingAllocations();
  std::abort();
}

void DivideByZero() {
  StartCountingAllocations();
  (void)crash_site_divide_by_zero(7);
}

void TrapInstruction() {
  StartCountingAllocations();
  crash_site_trap_instruction();
}

void Breakpoint() {
  StartCountingAllocations();
  crash_site_breakpoint();
}

void StackOverflow() {
  StartCountingAllocations();
  (void)crash_site_recurse(0);
}

void RaiseBusError() {
  StartCountingAllocations();
  (void)raise(SIGBUS);
}

void RaiseBadSystemCall() {
  StartCountingAllocations();
  (void)raise(SIGSYS);
}

void CrashInSecondThread() {
  RunThread([](void*) -> void* {
    NullDereference();
    return nullptr;
  });
}

// The thread installs the handler itself, which gives it its own
// alternate stack for the overflow.
void StackOverflowInSecondThread() {
  RunThread([](void*) -> void* {
    if (OInstallCrashHandler() != 0) _exit(96);
    StackOverflow();
    return nullptr;
  });
}

std::atomic<int> ready{0};

void* CrashTogether(void*) {
  ready.fetch_add(1);
  while (ready.load() < 2) {
  }
  crash_site_null_dereference();
  return nullptr;
}

void TwoThreadsCrashAtOnce() {
  pthread_t a;
  pthread_t b;
  if (pthread_create(&a, nullptr, CrashTogether, nullptr) != 0) _exit(95);
  if (pthread_create(&b, nullptr, CrashTogether, nullptr) != 0) _exit(95);
  StartCountingAllocations();
  (void)pthread_join(a, nullptr);
  (void)pthread_join(b, nullptr);
}

// glibc finds the double free while it holds the heap's lock, because
// another thread is alive; the first log of the process must also clear 32
// old logs.
void DoubleFreeWithAnotherThread() {
  pthread_t sleeper;
  if (pthread_create(&sleeper, nullptr, [](void*) -> void* {
        for (;;) pause();
      }, nullptr) != 0) {
    _exit(95);
  }
  void* block = std::malloc(4096);
  void* neighbour = std::malloc(4096);
  std::memset(block, 1, 4096);
  std::memset(neighbour, 1, 4096);
  StartCountingAllocations();
  crash_site_free_twice(block);
}

// A pointer that no one can read: the fault happens inside libotrace.
const char* const kUnreadable = reinterpret_cast<const char*>(16);

void CrashInsideErrorLog() {
  StartCountingAllocations();
  OErrr("%s", kUnreadable);
}

void RemoveThenCrash() {
  ORemoveCrashHandler();
  NullDereference();
}

void CrashInsideTheHandler() {
  write_hook_set(WRITE_HOOK_FAULT);
  NullDereference();
}

void HandlerThatHangs() {
  write_hook_set(WRITE_HOOK_STALL);
  NullDereference();
}

void Throw() { throw std::runtime_error("disk full"); }

// noexcept: the exception reaches std::terminate here, not the test
// framework's handler around the test.
void ThrowUncaught() noexcept {
  otrace::LogUncaughtExceptions();
  Throw();
}

// A handler the host installed before ours: it records what it was given
// and ends the process its own way.
constexpr int kHostExitCode = 42;

void HostHandler(int sig, siginfo_t* info, void*) {
  char note[64];
  const int length = snprintf(note, sizeof note, "host %d %s", sig, info->si_addr == nullptr ? "null" : "other");
  const int fd = open("host.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0 && length > 0) (void)!write(fd, note, static_cast<size_t>(length));
  _exit(kHostExitCode);
}

void InstallHostHandler() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = HostHandler;
  action.sa_flags = SA_SIGINFO;
  (void)sigaction(SIGSEGV, &action, nullptr);
}

void MakeOldLogs() {
  std::vector<int> numbers;
  for (int n = 1; n <= 32; ++n) numbers.push_back(n);
  MakeLogs(numbers);
}

// ---- The cases ---------------------------------------------------------------

struct CrashCase {
  const char* name;           // also the newest breadcrumb
  void (*crash)();            // in the child, after the handler and breadcrumbs
  int endSignal;              // the child ends by this signal ...
  int exitCode;               // ... or, when endSignal is 0, exits with this
  const char* firstLine;      // the log's first line starts with it; nullptr: no log
  void (*setUp)() = nullptr;  // in the child, before the handler is installed
  bool framesExpected = true;
  bool handlerAllocates = false;  // the C++ hook rethrows, which allocates
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

struct ChildEnd {
  pid_t pid = 0;
  int status = 0;
  bool hung = false;
};

ChildEnd RunChild(const CrashCase& c) {
  ChildEnd end;
  end.pid = fork();
  if (end.pid == 0) {
    CountAllocationsInto(sharedCount);
    if (c.setUp != nullptr) c.setUp();
    if (OInstallCrashHandler() != 0) _exit(90);
    OLogFunctionTrace("main", nullptr);
    OLogFunctionTrace("step_one", nullptr);
    OLogFunctionTrace(c.name, nullptr);
    c.crash();
    _exit(91);
  }
  for (int waited = 0; waited < kHangGuardSeconds * 100; ++waited) {
    if (waitpid(end.pid, &end.status, WNOHANG) == end.pid) return end;
    const struct timespec tick = {0, 10 * 1000 * 1000};
    nanosleep(&tick, nullptr);
  }
  kill(end.pid, SIGKILL);
  waitpid(end.pid, &end.status, 0);
  end.hung = true;
  return end;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string DescribeEnd(int status) {
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

bool IsHex(const std::string& text, std::size_t from, std::size_t to) {
  if (text.compare(from, 2, "0x") != 0 || to <= from + 2) return false;
  return text.find_first_not_of("0123456789abcdef", from + 2) >= to;
}

// A frame line, "#<n> 0x<address> <module>+0x<offset>" or "#<n> 0x<address> ?".
struct Frame {
  int index = -1;
  std::string module;  // empty for "?"
  std::string offset;
};

bool ParseFrame(const std::string& line, Frame* frame) {
  if (line.empty() || line[0] != '#') return false;
  const std::size_t space = line.find(' ');
  const std::size_t second = line.find(' ', space == std::string::npos ? space : space + 1);
  if (space == std::string::npos || second == std::string::npos || space == 1) return false;
  if (line.find_first_not_of("0123456789", 1) != space || !IsHex(line, space + 1, second)) return false;
  frame->index = std::stoi(line.substr(1, space - 1));
  const std::string where = line.substr(second + 1);
  if (where == "?") return true;
  const std::size_t plus = where.rfind("+0x");
  if (plus == std::string::npos || plus == 0 || !IsHex(where, plus + 1, where.size())) return false;
  frame->module = where.substr(0, plus);
  frame->offset = where.substr(plus + 1);
  return true;
}

class CrashTest : public ::testing::TestWithParam<CrashCase> {
 protected:
  void SetUp() override {
    void* shared = mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    sharedCount = new (shared) std::atomic<long>(0);
  }
  void TearDown() override { munmap(sharedCount, sizeof(std::atomic<long>)); }

  ScratchFolder scratch_;
};

TEST_P(CrashTest, LeavesOneLogAndEndsAsItWould) {
  const CrashCase& c = GetParam();
  const ChildEnd end = RunChild(c);
  ASSERT_FALSE(end.hung) << "the child was still running after " << kHangGuardSeconds << " s";

  if (c.endSignal != 0) {
    EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == c.endSignal)
        << "ended by " << DescribeEnd(end.status) << ", expected signal " << strsignal(c.endSignal);
  } else {
    EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == c.exitCode)
        << "ended by " << DescribeEnd(end.status) << ", expected exit code " << c.exitCode;
  }

  const std::vector<std::string> logs = ListFolder("errorlogs");
  if (c.firstLine == nullptr) {
    EXPECT_TRUE(logs.empty()) << "logs: " << ::testing::PrintToString(logs);
    return;
  }
  ASSERT_EQ(logs, std::vector<std::string>{"errorlog00001.txt"});
  const std::string text = ReadFile(LogName(1));
  const std::vector<std::string> lines = Lines(text);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind(c.firstLine, 0), 0u) << "first line: " << lines[0];

  int frames = 0;
  std::vector<std::string> trace;
  bool inTrace = false;
  for (const std::string& line : lines) {
    Frame frame;
    if (!inTrace && ParseFrame(line, &frame)) {
      EXPECT_EQ(frame.index, frames) << line;
      ++frames;
    }
    if (inTrace) trace.push_back(line);
    if (line == "Function trace:") inTrace = true;
  }
  if (c.framesExpected) {
    EXPECT_GE(frames, 1) << text;
    EXPECT_LE(frames, 32) << text;
  }
  EXPECT_EQ(trace, (std::vector<std::string>{c.name, "step_one", "main"})) << text;

  if (AllocationCountingAvailable() && !c.handlerAllocates) {
    EXPECT_EQ(sharedCount->load(), 0) << "allocations after the crash";
  }
  if (c.setUp == InstallHostHandler) {
    EXPECT_EQ(ReadFile("host.txt"), "host " + std::to_string(SIGSEGV) + " null");
  }
}

const CrashCase kCases[] = {
    {"null_dereference", NullDereference, SIGSEGV, 0, "Error:Crash: SIGSEGV (address not mapped)"},
    {"abort", Abort, SIGABRT, 0, "Error:Crash: SIGABRT (sent by tkill from process "},
    {"divide_by_zero", DivideByZero, SIGFPE, 0, "Error:Crash: SIGFPE (integer divide by zero)"},
    {"trap_instruction", TrapInstruction, SIGILL, 0, "Error:Crash: SIGILL ("},
    {"breakpoint", Breakpoint, SIGTRAP, 0, "Error:Crash: SIGTRAP ("},
    {"stack_overflow", StackOverflow, SIGSEGV, 0, "Error:Crash: SIGSEGV ("},
    {"bus_error_raised", RaiseBusError, SIGBUS, 0, "Error:Crash: SIGBUS (sent by tkill"},
    {"bad_system_call_raised", RaiseBadSystemCall, SIGSYS, 0, "Error:Crash: SIGSYS (sent by tkill"},
    {"second_thread", CrashInSecondThread, SIGSEGV, 0, "Error:Crash: SIGSEGV (address not mapped)"},
    {"stack_overflow_second_thread", StackOverflowInSecondThread, SIGSEGV, 0, "Error:Crash: SIGSEGV ("},
    {"two_threads_at_once", TwoThreadsCrashAtOnce, SIGSEGV, 0, "Error:Crash: SIGSEGV (address not mapped)"},
    {"double_free_rotating", DoubleFreeWithAnotherThread, SIGABRT, 0, "Error:Crash: SIGABRT (", MakeOldLogs},
    {"host_handler_before", NullDereference, 0, kHostExitCode, "Error:Crash: SIGSEGV (address not mapped)",
     InstallHostHandler},
    {"uncaught_exception", ThrowUncaught, SIGABRT, 0, "Error:Uncaught exception: disk full", nullptr,
     false, true},
};

INSTANTIATE_TEST_SUITE_P(Kinds, CrashTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return info.param.name; });

const CrashCase kNoLogCases[] = {
    {"removed_handler", RemoveThenCrash, SIGSEGV, 0, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Without, CrashTest, ::testing::ValuesIn(kNoLogCases),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return info.param.name; });

// When the handler itself faults, or hangs, the log is cut short (its one
// write never happens), but the child still ends by its own signal: the
// fault without recursing, the hang when the handler's time bound runs out.
class HandlerInTrouble : public CrashTest {};

TEST_P(HandlerInTrouble, StillEndsBySignal) {
  const CrashCase& c = GetParam();
  const ChildEnd end = RunChild(c);
  ASSERT_FALSE(end.hung) << "the child was still running after " << kHangGuardSeconds << " s";
  EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == c.endSignal)
      << "ended by " << DescribeEnd(end.status) << ", expected signal " << strsignal(c.endSignal);
  const std::vector<std::string> logs = ListFolder("errorlogs");
  ASSERT_EQ(logs, std::vector<std::string>{"errorlog00001.txt"});
  EXPECT_EQ(ReadFile(LogName(1)), "");
}

const CrashCase kTroubleCases[] = {
    {"fault_inside_handler", CrashInsideTheHandler, SIGSEGV, 0, nullptr},
    {"handler_hangs", HandlerThatHangs, SIGSEGV, 0, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Kinds, HandlerInTrouble, ::testing::ValuesIn(kTroubleCases),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return info.param.name; });

// A crash inside the host's own OErrr (a bad %s argument): that call had
// created its log, and keeps it with what it wrote before the fault, which
// is nothing; the crash log comes next and still has the breadcrumbs, which
// the crashed call had not yet taken.
TEST_F(CrashTest, CrashInsideTheHostsErrorLog) {
  const CrashCase c{"inside_error_log", CrashInsideErrorLog, SIGSEGV, 0, "Error:Crash: SIGSEGV (address not mapped)"};
  const ChildEnd end = RunChild(c);
  ASSERT_FALSE(end.hung);
  EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGSEGV) << DescribeEnd(end.status);
  ASSERT_EQ(ListFolder("errorlogs"), (std::vector<std::string>{"errorlog00001.txt", "errorlog00002.txt"}));
  EXPECT_EQ(ReadFile(LogName(1)), "");
  const std::string text = ReadFile(LogName(2));
  EXPECT_EQ(text.rfind(c.firstLine, 0), 0u) << text;
  const std::string trace = "\n\nFunction trace:\ninside_error_log\nstep_one\nmain\n";
  EXPECT_EQ(text.substr(text.size() - std::min(text.size(), trace.size())), trace) << text;
  if (AllocationCountingAvailable()) {
    EXPECT_EQ(sharedCount->load(), 0) << "allocations after the crash";
  }
}

// ---- Reading a crash log -------------------------------------------------------

std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  pclose(pipe);
  return output;
}

// The README's step: addr2line turns frame #0's module and offset into the
// function that crashed.
TEST_F(CrashTest, Addr2lineNamesTheCrashingFunction) {
  const CrashCase c = kCases[0];
  ASSERT_FALSE(RunChild(c).hung);
  const std::vector<std::string> lines = Lines(ReadFile(LogName(1)));
  std::string module;
  std::string offset;
  for (const std::string& line : lines) {
    Frame frame;
    if (ParseFrame(line, &frame) && frame.index == 0) {
      module = frame.module;
      offset = frame.offset;
    }
  }
  ASSERT_FALSE(module.empty()) << "no frame #0 with a module";
  const std::string output = RunCommand(std::string(OTRACE_ADDR2LINE) + " -f -e '" + module + "' " + offset);
  EXPECT_EQ(Lines(output).at(0), "crash_site_null_dereference") << output;
}

// ---- Installing and removing -----------------------------------------------------

void OtherHandler(int) {}

struct sigaction ActionOf(int sig) {
  struct sigaction action;
  sigaction(sig, nullptr, &action);
  return action;
}

// A thread without an alternate stack of the handler's size gets one when it
// installs, and has its own one back when it removes.
void* AlternateStackSize(void*) {
  stack_t before;
  sigaltstack(nullptr, &before);
  const int result = OInstallCrashHandler();
  stack_t after;
  sigaltstack(nullptr, &after);
  ORemoveCrashHandler();
  stack_t removed;
  sigaltstack(nullptr, &removed);
  const bool ok = result == 0 && !(after.ss_flags & SS_DISABLE) && after.ss_size >= 65536 &&
                  after.ss_sp != before.ss_sp && removed.ss_sp == before.ss_sp &&
                  (removed.ss_flags & SS_DISABLE) == (before.ss_flags & SS_DISABLE);
  return ok ? reinterpret_cast<void*>(1) : nullptr;
}

// Runs in a child, so that the test program's own signal state is left alone.
template <typename Body>
void InChild(Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DescribeEnd(status);
}

TEST(InstallTest, RemovePutsBackOnlyWhatIsStillOurs) {
  InChild([] {
    signal(SIGSEGV, OtherHandler);
    EXPECT_EQ(OInstallCrashHandler(), 0);
    EXPECT_EQ(OInstallCrashHandler(), 0) << "a second call is fine";
    EXPECT_NE(ActionOf(SIGSEGV).sa_handler, OtherHandler);
    signal(SIGFPE, OtherHandler);  // the host replaces ours for SIGFPE
    ORemoveCrashHandler();
    EXPECT_EQ(ActionOf(SIGSEGV).sa_handler, OtherHandler) << "the host's handler from before is back";
    EXPECT_EQ(ActionOf(SIGFPE).sa_handler, OtherHandler) << "the host's later handler stays";
    EXPECT_EQ(ActionOf(SIGABRT).sa_handler, SIG_DFL);
    ORemoveCrashHandler();  // nothing installed: nothing happens
    EXPECT_EQ(ActionOf(SIGSEGV).sa_handler, OtherHandler);
    EXPECT_EQ(OInstallCrashHandler(), 0) << "installs again after a removal";
  });
}

TEST(InstallTest, EachThreadGetsItsOwnAlternateStack) {
  InChild([] {
    EXPECT_EQ(OInstallCrashHandler(), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, AlternateStackSize, nullptr), 0);
    void* ok = nullptr;
    pthread_join(thread, &ok);
    EXPECT_NE(ok, nullptr) << "the thread's alternate stack: ours after installing, its own after removing";
  });
}

}  // namespace
}  // namespace otrace_test
