// Crash capture as a guest of the host: each case is a forked host that does
// what real programs do around a crash (a sandbox, a runtime that handles
// its own faults, a crash report of its own, threads that shut down), and
// the case checks how the host ended, how long that took, how many crash
// logs it left and what the line on standard error said.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "crash_harness.h"
#include "crash_sites.h"
#include "fixture.h"
#include "otrace.h"
#include "otrace_crash.h"
#include "write_hook.h"

namespace otrace_test {
namespace {

constexpr int kRecoveries = 2000;

// What the host's handlers note, in memory the parent reads after the child
// has ended.
struct Notes {
  std::atomic<int> hostCalls;
  std::atomic<int> recovered;
  std::atomic<int> logExistedAtHostCall;
  std::atomic<int> reportDone;
  std::atomic<int> onAlternateStack;
};
Notes* notes;

void Sleep(long ms) {
  struct timespec delay = {ms / 1000, (ms % 1000) * 1000000L};
  while (syscall(SYS_nanosleep, &delay, &delay) != 0 && errno == EINTR) {
  }
}

void SetDefault(int sig) { signal(sig, SIG_DFL); }

void NoteHostCall() {
  notes->hostCalls.fetch_add(1);
  if (access("errorlogs/errorlog00001.txt", F_OK) == 0) notes->logExistedAtHostCall.store(1);
}

void StartSleeper() {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, [](void*) -> void* {
        for (;;) pause();
      }, nullptr) != 0) {
    _exit(95);
  }
}

// ---- Sandboxes: raw seccomp filters -------------------------------------------------

// read, write and exit only (and, where asked, sigreturn); EPERM for the
// rest.
void FilterAllowListed(unsigned flags, bool sigreturn = false) {
  const unsigned also = sigreturn ? SYS_rt_sigreturn : SYS_read;
  LoadFilter({LoadCallNumber(), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_read, 4, 0),
              BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, 3, 0), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit, 2, 0),
              BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, also, 1, 0), ReturnAction(SECCOMP_RET_ERRNO | EPERM),
              ReturnAction(SECCOMP_RET_ALLOW)},
             flags);
}

void RefuseSigactionThenCrash() {
  FilterOne(SYS_rt_sigaction, SECCOMP_RET_ERRNO | EPERM);
  crash_site_null_dereference();
}

void RefuseSigactionThenAbort() {
  FilterOne(SYS_rt_sigaction, SECCOMP_RET_ERRNO | EPERM);
  std::abort();
}

void StrictModeThenCrash() {
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) _exit(kCannotSetUp);
  crash_site_null_dereference();
}

// A server's worker, which installs the handler itself first when
// WorkerInstalls: the main thread goes on serving meanwhile.
template <bool WorkerInstalls>
void StrictModeInThread() {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, [](void*) -> void* {
        if (WorkerInstalls && OInstallCrashHandler() != 0) _exit(kCannotSetUp);
        StrictModeThenCrash();
        return nullptr;
      }, nullptr) != 0) {
    _exit(95);
  }
  for (;;) pause();
}

void AllowListThenCrash() {
  FilterAllowListed(0);
  crash_site_null_dereference();
}

void AllowListWithSigreturnThenCrash() {
  FilterAllowListed(0, true);
  crash_site_null_dereference();
}

void AllowListOnAllThreadsThenCrash() {
  FilterAllowListed(SECCOMP_FILTER_FLAG_TSYNC);
  crash_site_null_dereference();
}

// ---- Threads that shut down, and what the process writes to --------------------------

// Standard error a pipe that nobody reads, full: the line after the log
// blocks.
void FullStandardError() {
  int ends[2];
  if (pipe2(ends, O_NONBLOCK) != 0) _exit(kCannotSetUp);
  const std::string chunk(4096, 'x');
  while (write(ends[1], chunk.data(), chunk.size()) > 0) {
  }
  if (fcntl(ends[1], F_SETFL, 0) != 0 || dup2(ends[1], STDERR_FILENO) < 0) _exit(kCannotSetUp);
}

void RemoveWhileLogging() {
  FullStandardError();
  pthread_t remover;
  if (pthread_create(&remover, nullptr, [](void*) -> void* {
        Sleep(300);
        ORemoveCrashHandler();
        return nullptr;
      }, nullptr) != 0) {
    _exit(95);
  }
  crash_site_null_dereference();
}

void* plugin;

void LoadPluginAndInstall() {
  plugin = dlopen(OTRACE_CRASH_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) _exit(kCannotSetUp);
  auto setBound = reinterpret_cast<void (*)(unsigned)>(dlsym(plugin, "crash_plugin_set_time_bound_ms"));
  auto install = reinterpret_cast<int (*)()>(dlsym(plugin, "crash_plugin_install"));
  if (setBound == nullptr || install == nullptr) _exit(kCannotSetUp);
  setBound(kShortBoundMs);
  if (install() != 0) _exit(kCannotSetUp);
}

void UnloadWhileLogging() {
  LoadPluginAndInstall();
  FullStandardError();
  pthread_t unloader;
  if (pthread_create(&unloader, nullptr, [](void*) -> void* {
        Sleep(300);
        (void)dlclose(plugin);
        return nullptr;
      }, nullptr) != 0) {
    _exit(95);
  }
  crash_site_null_dereference();
}

std::atomic<int> cancelStage{0};

// The thread crashes with a cancellation pending, which any cancellation
// point on the handler's path would act on.
void CrashWithCancelPending() {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, [](void*) -> void* {
        (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        cancelStage.store(1);
        while (cancelStage.load() != 2) {
        }
        (void)pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        crash_site_null_dereference();
        return nullptr;
      }, nullptr) != 0) {
    _exit(95);
  }
  while (cancelStage.load() != 1) {
  }
  if (pthread_cancel(thread) != 0) _exit(kCannotSetUp);
  cancelStage.store(2);
  (void)pthread_join(thread, nullptr);
}

// `prog 2>&1 | head`: the reader has gone. Another thread lives, which could
// take a SIGPIPE meant for the process.
void CrashWithStandardErrorWithoutReader() {
  int ends[2];
  if (pipe(ends) != 0) _exit(kCannotSetUp);
  close(ends[0]);
  if (dup2(ends[1], STDERR_FILENO) < 0) _exit(kCannotSetUp);
  StartSleeper();
  crash_site_null_dereference();
}

void CrashWithNoRoomForFiles() {
  struct rlimit none = {0, 0};
  if (setrlimit(RLIMIT_FSIZE, &none) != 0) _exit(kCannotSetUp);
  StartSleeper();
  crash_site_null_dereference();
}

// ---- Hosts with handlers of their own, installed before ours -----------------------

void ExitWithErrno(int, siginfo_t*, void*) { _exit(errno & 0xff); }
void InstallErrnoReporter() { SetHandler(SIGSEGV, ExitWithErrno); }

void CrashWithErrnoSet() {
  errno = EDOM;
  crash_site_null_dereference();
}

// A garbage collector's write barrier: a store to a protected page of its
// heap is let through and the store done again; any other fault is not its
// own and goes to the default action.
constexpr std::size_t kPage = 4096;
char* heap;

void WriteBarrier(int sig, siginfo_t* info, void*) {
  char* address = static_cast<char*>(info->si_addr);
  if (address >= heap && address < heap + kPage) {
    (void)mprotect(heap, kPage, PROT_READ | PROT_WRITE);
    notes->recovered.fetch_add(1);
    return;
  }
  NoteHostCall();
  SetDefault(sig);
}

void InstallWriteBarrier() {
  heap = static_cast<char*>(mmap(nullptr, kPage, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (heap == MAP_FAILED) _exit(kCannotSetUp);
  SetHandler(SIGSEGV, WriteBarrier);
}

void BarrierStoresThenCrash() {
  for (int i = 0; i < kRecoveries; ++i) {
    (void)mprotect(heap, kPage, PROT_READ);
    crash_site_store(reinterpret_cast<volatile int*>(heap + 64), i);
    if (*reinterpret_cast<volatile int*>(heap + 64) != i) _exit(80);
  }
  crash_site_null_dereference();
}

// A runtime's implicit null check: the fault at the load resumes after it.
void NullCheck(int sig, siginfo_t*, void* context) {
#if defined(__x86_64__)
  greg_t* regs = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  if (regs[REG_RIP] == reinterpret_cast<greg_t>(crash_site_checked_load_at)) {
    regs[REG_RIP] = reinterpret_cast<greg_t>(crash_site_checked_load_resume);
    notes->recovered.fetch_add(1);
    return;
  }
#else
  (void)context;
#endif
  NoteHostCall();
  SetDefault(sig);
}

void InstallNullCheck() {
  if (!crash_site_has_checked_load()) _exit(kCannotSetUp);
  SetHandler(SIGSEGV, NullCheck);
}

void NullChecksThenCrash() {
  for (int i = 0; i < kRecoveries; ++i) {
    if (crash_site_checked_load(nullptr) != -1) _exit(80);
  }
  crash_site_null_dereference();
}

// A sandbox that emulates a system call its filter traps.
constexpr long kEmulated = 4242;

void EmulateCall(int, siginfo_t* info, void* context) {
#if defined(__x86_64__)
  if (info->si_code == 1 /* SYS_SECCOMP */ && info->si_syscall == SYS_getppid) {
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RAX] = kEmulated;
    notes->recovered.fetch_add(1);
    return;
  }
#else
  (void)info;
  (void)context;
#endif
  _exit(81);
}

void InstallCallEmulation() {
#if !defined(__x86_64__)
  _exit(kCannotSetUp);
#endif
  SetHandler(SIGSYS, EmulateCall, SA_NODEFER);
}

void EmulatedCallsThenCrash() {
  FilterOne(SYS_getppid, SECCOMP_RET_TRAP);
  for (int i = 0; i < kRecoveries; ++i) {
    if (syscall(SYS_getppid) != kEmulated) _exit(80);
  }
  crash_site_null_dereference();
}

// A probe that recovers with siglongjmp, many times, then a stack overflow:
// the thread's alternate stack must still be whole.
sigjmp_buf probeJump;

void RecoverFromProbe(int, siginfo_t*, void*) {
  notes->recovered.fetch_add(1);
  siglongjmp(probeJump, 1);
}

void InstallProbe() { SetHandler(SIGSEGV, RecoverFromProbe); }

void ProbesThenStackOverflow() {
  for (volatile int i = 0; i < kRecoveries; i = i + 1) {
    if (sigsetjmp(probeJump, 1) == 0) crash_site_null_dereference();
  }
  (void)crash_site_recurse(0);
}

// A server's own crash report, which tests its memory on the stack it runs
// on (the interrupted one: it asked for no SA_ONSTACK), takes a signal of
// its own on the alternate stack meanwhile, then lets the crash go on.
void ScribbleOnAlternateStack(int) {
  volatile char scratch[16 * 1024];
  for (std::size_t i = 0; i < sizeof scratch; i += 64) scratch[i] = static_cast<char>(i);
  notes->onAlternateStack.store(1);
}

void CrashReport(int sig, siginfo_t*, void*) {
  NoteHostCall();
  volatile char test[512 * 1024];
  for (std::size_t i = 0; i < sizeof test; i += 512) test[i] = static_cast<char>(i);
  (void)raise(SIGUSR1);
  notes->reportDone.store(1);
  SetDefault(sig);
}

void InstallCrashReport() {
  SetHandler(SIGSEGV, CrashReport);
  SetHandler(SIGUSR1, ScribbleOnAlternateStack, SA_ONSTACK);
}

void CountThenExit(int, siginfo_t*, void*) {
  NoteHostCall();
  _exit(kHostExitCode);
}

void CountThenDefault(int sig, siginfo_t*, void*) {
  NoteHostCall();
  SetDefault(sig);
}

void InstallExitingHandler() { SetHandler(SIGSEGV, CountThenExit); }
// Puts the default action back and returns: the fault, back at once, ends
// the process.
void InstallResettingHandler() { SetHandler(SIGSEGV, CountThenDefault); }
void InstallExitingHandlerOnAlternateStack() { SetHandler(SIGSEGV, CountThenDefault, SA_ONSTACK); }

void AbortFromHandler(int, siginfo_t*, void*) {
  NoteHostCall();
  std::abort();
}
void InstallAbortingHandler() { SetHandler(SIGSEGV, AbortFromHandler); }

void RaiseAgain(int sig, siginfo_t*, void*) {
  NoteHostCall();
  (void)raise(sig);
}
void InstallRaisingHandler() { SetHandler(SIGSEGV, RaiseAgain); }

void CountOnly(int, siginfo_t*, void*) { NoteHostCall(); }
void InstallOneShotHandler() { SetHandler(SIGSEGV, CountOnly, SA_RESETHAND); }
void InstallReturningHandler() { SetHandler(SIGSEGV, CountOnly); }

// Ends the whole process its own way; another thread takes the signal.
void KillProcess(int sig, siginfo_t*, void*) {
  NoteHostCall();
  SetDefault(sig);
  (void)kill(getpid(), sig);
  for (;;) pause();
}
void InstallKillingHandler() { SetHandler(SIGSEGV, KillProcess); }

void SleeperThenCrash() {
  StartSleeper();
  crash_site_null_dereference();
}

void InstallReturningAbortHandler() { SetHandler(SIGABRT, CountOnly); }

// For every signal the handler covers: a host's handler that hands the
// crash on, resetting its action and raising the signal again.
void HandOn(int sig, siginfo_t*, void*) {
  NoteHostCall();
  SetDefault(sig);
  (void)raise(sig);
}

template <int Sig>
void InstallHandOn() {
  SetHandler(Sig, HandOn);
}

void MakeDeniedCall() {
  TrapDeniedCall();
  (void)write_hook_denied_call();
}

// The host installs its handler after ours, which it saves and calls, and
// then installs ours again: ours goes in front and calls the host's.
struct sigaction saved;

void CallSavedHandler(int sig, siginfo_t* info, void* context) {
  NoteHostCall();
  if (saved.sa_flags & SA_SIGINFO) saved.sa_sigaction(sig, info, context);
}

void InstallAfterOursThenAgain() {
  SetHandler(SIGSEGV, CallSavedHandler, 0, &saved);
  if (OInstallCrashHandler() != 0) _exit(kCannotSetUp);
  crash_site_null_dereference();
}

void InstallAfterOurs() {
  SetHandler(SIGSEGV, CountThenDefault);
  crash_site_null_dereference();
}

void InstallAfterOursWithoutChainingThenAgain() {
  SetHandler(SIGSEGV, CountThenDefault);
  if (OInstallCrashHandler() != 0) _exit(kCannotSetUp);
  crash_site_null_dereference();
}

// A host's handler that needs longer than the bound to recover, in two
// threads at once: a watchdog that saw them come in must not end the
// process once they have gone back.
void SlowBarrier(int, siginfo_t* info, void*) {
  Sleep(kShortBoundMs + 300);
  char* address = static_cast<char*>(info->si_addr);
  (void)mprotect(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) & ~(kPage - 1)), kPage,
                 PROT_READ | PROT_WRITE);
  notes->recovered.fetch_add(1);
}

char* pages;

void InstallSlowBarrier() {
  ShortBound();
  pages = static_cast<char*>(mmap(nullptr, 2 * kPage, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (pages == MAP_FAILED) _exit(kCannotSetUp);
  SetHandler(SIGSEGV, SlowBarrier);
}

void SlowRecoveriesInTwoThreads() {
  pthread_t other;
  if (pthread_create(&other, nullptr, [](void*) -> void* {
        crash_site_store(reinterpret_cast<volatile int*>(pages + kPage), 1);
        return nullptr;
      }, nullptr) != 0) {
    _exit(95);
  }
  crash_site_store(reinterpret_cast<volatile int*>(pages), 1);
  (void)pthread_join(other, nullptr);
  _exit(0);
}

// A fault that another thread cures while it is being logged does not come
// back when the handler returns: the process still ends, and soon.
void FaultCuredWhileLogging() {
  heap = static_cast<char*>(mmap(nullptr, kPage, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (heap == MAP_FAILED) _exit(kCannotSetUp);
  pthread_t curer;
  if (pthread_create(&curer, nullptr, [](void*) -> void* {
        Sleep(100);
        (void)mprotect(heap, kPage, PROT_READ | PROT_WRITE);
        return nullptr;
      }, nullptr) != 0) {
    _exit(95);
  }
  write_hook_set(WRITE_HOOK_SLOW);
  crash_site_store(reinterpret_cast<volatile int*>(heap), 1);
  write_hook_set(WRITE_HOOK_PASS);
  for (;;) pause();
}

// ---- The cases ---------------------------------------------------------------------

// What the line on standard error must say.
enum Said { kAny, kWritten, kNoneWritten, kNothing };

struct GuestCase {
  const char* name;
  void (*before)();  // in the child, before OInstallCrashHandler: the host's own handlers
  void (*run)();     // after it and three breadcrumbs
  int endSignal;     // the child ends by this signal, or, when 0, ...
  int exitCode;      // ... exits with this
  int logs;          // crash logs left: 0 or 1
  const char* firstLine = nullptr;  // the log's first line starts with it
  Said said = kAny;
  bool waitsOutTheBound = false;  // ends when the (short) bound runs out
  void (*check)(const Notes&) = nullptr;
  bool emptyLog = false;  // the one log file is there, and empty
  bool installHere = true;  // installed by the harness (else by run, from a plugin)
};

void PrintTo(const GuestCase& c, std::ostream* os) { *os << c.name; }

// The case in a child, its standard error captured.
ChildEnd RunCase(const GuestCase& c) {
  return RunChild(
      [&c] {
        if (c.before != nullptr) c.before();
        if (c.installHere && OInstallCrashHandler() != 0) _exit(90);
        LeaveBreadcrumbs(c.name);
        c.run();
      },
      ChildStandardError::kCaptured);
}

std::string OtraceLines(const std::string& err) {
  std::string said;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("otrace: ", 0) == 0) said += line + "\n";
  }
  return said;
}

class GuestTest : public ::testing::TestWithParam<GuestCase> {
 protected:
  void SetUp() override {
    void* shared = mmap(nullptr, sizeof(Notes), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    notes = new (shared) Notes();
  }
  void TearDown() override { munmap(notes, sizeof(Notes)); }

  ScratchFolder scratch_;
};

TEST_P(GuestTest, EndsAsTheHostMeantWithOneLogAtMost) {
  const GuestCase& c = GetParam();
  const ChildEnd end = RunCase(c);
  ASSERT_FALSE(end.hung) << "the host was still running after " << kHangGuardSeconds << " s";
  if (CouldNotSetUp(end)) GTEST_SKIP() << "this system does not allow the case's set-up (seccomp, say)";
  ExpectEnd(end, c.endSignal, c.exitCode, c.waitsOutTheBound);

  const std::vector<std::string> logs = ListFolder("errorlogs");
  if (c.logs == 0 && !c.emptyLog) {
    EXPECT_TRUE(logs.empty()) << ::testing::PrintToString(logs);
  } else {
    ASSERT_EQ(logs, std::vector<std::string>{"errorlog00001.txt"}) << end.err;
    const std::string text = ReadFile(LogName(1));
    if (c.emptyLog) {
      EXPECT_EQ(text, "");
    } else if (c.firstLine != nullptr) {
      EXPECT_EQ(text.rfind(c.firstLine, 0), 0u) << text;
      const std::string trace = std::string("\n\nFunction trace:\n") + c.name + "\nstep_one\nmain\n";
      EXPECT_NE(text.find(trace), std::string::npos) << text;
    }
  }
  const std::string said = OtraceLines(end.err);
  switch (c.said) {
    case kWritten:
      EXPECT_EQ(said.rfind("otrace: crash log written to ", 0), 0u) << said;
      EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line:\n" << said;
      break;
    case kNoneWritten:
      EXPECT_EQ(said.rfind("otrace: no crash log could be written in ", 0), 0u) << said;
      EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line:\n" << said;
      break;
    case kNothing:
      EXPECT_EQ(said, "");
      break;
    case kAny:
      break;
  }
  if (c.check != nullptr) c.check(*notes);
}

void CalledOnceBeforeTheLog(const Notes& n) {
  EXPECT_EQ(n.hostCalls.load(), 1);
  EXPECT_EQ(n.logExistedAtHostCall.load(), 0) << "the host's handler ran after the log";
}
void NotCalled(const Notes& n) { EXPECT_EQ(n.hostCalls.load(), 0); }
void RecoveredEveryTime(const Notes& n) { EXPECT_EQ(n.recovered.load(), kRecoveries); }
void RecoveredEveryTimeThenHandedOn(const Notes& n) {
  RecoveredEveryTime(n);
  CalledOnceBeforeTheLog(n);
}
void ReportWhole(const Notes& n) {
  CalledOnceBeforeTheLog(n);
  EXPECT_EQ(n.reportDone.load(), 1) << "the host's report was cut off";
  EXPECT_EQ(n.onAlternateStack.load(), 1);
}
void RecoveredTwice(const Notes& n) { EXPECT_EQ(n.recovered.load(), 2); }

constexpr char kSegv[] = "Error:Crash: SIGSEGV (address not mapped)";

const GuestCase kSandboxCases[] = {
    {"refused_sigaction", nullptr, RefuseSigactionThenCrash, SIGSEGV, 0, 1, kSegv, kWritten},
    // abort() falls back to a fault when it cannot reset SIGABRT's action.
    {"refused_sigaction_abort", nullptr, RefuseSigactionThenAbort, SIGSEGV, 0, 1, "Error:Crash: SIGABRT (", kWritten},
    // The thread is killed at its first call: nothing is written.
    {"strict_mode", nullptr, StrictModeThenCrash, SIGSEGV, 0, 0, nullptr, kNothing},
    {"strict_mode_thread_installed", nullptr, StrictModeInThread<true>, SIGSEGV, 0, 0, nullptr, kNothing},
    // Its id unknown to the handler, which could not ask: the bound.
    {"strict_mode_thread_never_installed", ShortBound, StrictModeInThread<false>, SIGSEGV, 0, 0, nullptr,
     kNothing, true},
    {"allow_list", nullptr, AllowListThenCrash, SIGSEGV, 0, 0, nullptr, kNoneWritten},
    {"allow_list_with_sigreturn", nullptr, AllowListWithSigreturnThenCrash, SIGSEGV, 0, 0, nullptr, kNoneWritten},
    // The watchdog's calls are refused too.
    {"allow_list_all_threads", nullptr, AllowListOnAllThreadsThenCrash, SIGSEGV, 0, 0, nullptr, kNoneWritten},
};

const GuestCase kLeavingCases[] = {
    {"remove_while_logging", ShortBound, RemoveWhileLogging, SIGSEGV, 0, 1, kSegv, kAny, true},
    {"unload_while_logging", nullptr, UnloadWhileLogging, SIGSEGV, 0, 1, kSegv, kAny, true, nullptr, false, false},
    {"cancel_pending", nullptr, CrashWithCancelPending, SIGSEGV, 0, 1, kSegv, kWritten},
    // The host's handler raises the signal again: what ours does after it
    // returns must not act on the cancellation either.
    {"cancel_pending_handler_raises", InstallRaisingHandler, CrashWithCancelPending, SIGSEGV, 0, 1, kSegv, kWritten,
     false, CalledOnceBeforeTheLog},
    {"stderr_without_reader", nullptr, CrashWithStandardErrorWithoutReader, SIGSEGV, 0, 1, kSegv},
    {"file_size_limit_zero", nullptr, CrashWithNoRoomForFiles, SIGSEGV, 0, 0, nullptr, kNoneWritten, false, nullptr,
     true},
    // The same two after a host's handler that put the default action back
    // itself: the log's SIGPIPE or SIGXFSZ, held while it was written, must
    // not end the process before the fault comes back.
    {"stderr_without_reader_handler_resets", InstallResettingHandler, CrashWithStandardErrorWithoutReader, SIGSEGV, 0,
     1, kSegv, kAny, false, CalledOnceBeforeTheLog},
    {"file_size_limit_zero_handler_resets", InstallResettingHandler, CrashWithNoRoomForFiles, SIGSEGV, 0, 0, nullptr,
     kNoneWritten, false, CalledOnceBeforeTheLog, true},
    {"fault_cured_while_logging", nullptr, FaultCuredWhileLogging, SIGSEGV, 0, 1,
     "Error:Crash: SIGSEGV (invalid permissions for mapped object)", kWritten},
};

const GuestCase kHostFirstCases[] = {
    {"errno_as_at_the_fault", InstallErrnoReporter, CrashWithErrnoSet, 0, EDOM, 0, nullptr, kNothing},
    // Recoveries write nothing and leave the handler for the real crash.
    {"write_barrier", InstallWriteBarrier, BarrierStoresThenCrash, SIGSEGV, 0, 1, kSegv, kWritten,
     false, RecoveredEveryTimeThenHandedOn},
    {"null_check_resumes", InstallNullCheck, NullChecksThenCrash, SIGSEGV, 0, 1, kSegv, kWritten, false,
     RecoveredEveryTimeThenHandedOn},
    {"system_call_emulation", InstallCallEmulation, EmulatedCallsThenCrash, SIGSEGV, 0, 1, kSegv, kWritten, false,
     RecoveredEveryTime},
    {"siglongjmp_probes_then_overflow", InstallProbe, ProbesThenStackOverflow, SIGSEGV, 0, 1,
     "Error:Crash: SIGSEGV (stack overflow)", kWritten, false, RecoveredEveryTime},
    // The host's handler on the stack it asked for.
    {"crash_report_on_its_stack", InstallCrashReport, NullDereference, SIGSEGV, 0, 1, kSegv, kWritten, false,
     ReportWhole},
    {"overflow_handler_without_onstack", InstallExitingHandler, StackOverflow, SIGSEGV, 0, 1,
     "Error:Crash: SIGSEGV (stack overflow)", kWritten, false, NotCalled},
    {"overflow_handler_with_onstack", InstallExitingHandlerOnAlternateStack, StackOverflow, SIGSEGV, 0, 1,
     "Error:Crash: SIGSEGV (stack overflow)", kWritten, false, CalledOnceBeforeTheLog},
    // How the crash leaves the host's hands.
    {"handler_calls_abort", InstallAbortingHandler, NullDereference, SIGABRT, 0, 1, "Error:Crash: SIGABRT (",
     kWritten, false, CalledOnceBeforeTheLog},
    {"handler_raises_again", InstallRaisingHandler, NullDereference, SIGSEGV, 0, 1, kSegv, kWritten, false,
     CalledOnceBeforeTheLog},
    {"handler_resets_itself", InstallOneShotHandler, NullDereference, SIGSEGV, 0, 1, kSegv, kWritten, false,
     CalledOnceBeforeTheLog},
    {"handler_returns_unfixed", InstallReturningHandler, NullDereference, SIGSEGV, 0, 1, kSegv, kWritten, false,
     CalledOnceBeforeTheLog},
    {"abort_handler_returns", InstallReturningAbortHandler, Abort, SIGABRT, 0, 1, "Error:Crash: SIGABRT (", kWritten,
     false, CalledOnceBeforeTheLog},
    // A host that ends the process itself keeps its own report.
    {"handler_exits", InstallExitingHandler, NullDereference, 0, kHostExitCode, 0, nullptr, kNothing, false,
     CalledOnceBeforeTheLog},
    {"handler_kills_process", InstallKillingHandler, SleeperThenCrash, SIGSEGV, 0, 0, nullptr, kNothing, false,
     CalledOnceBeforeTheLog},
    // Installed after ours: ours is gone until installed again, which puts it
    // in front.
    {"installed_after_ours", nullptr, InstallAfterOurs, SIGSEGV, 0, 0, nullptr, kNothing, false,
     CalledOnceBeforeTheLog},
    {"installed_after_ours_then_again", nullptr, InstallAfterOursWithoutChainingThenAgain, SIGSEGV, 0, 1, kSegv,
     kWritten, false, CalledOnceBeforeTheLog},
    // The host's handler calls the one it saved, ours: one log, and the
    // host's handler is not called again.
    {"installed_after_ours_chaining_then_again", nullptr, InstallAfterOursThenAgain, SIGSEGV, 0, 1, kSegv, kWritten,
     false, CalledOnceBeforeTheLog},
    // For every signal covered.
    {"hand_on_sigsegv", InstallHandOn<SIGSEGV>, NullDereference, SIGSEGV, 0, 1, kSegv, kWritten, false,
     CalledOnceBeforeTheLog},
    {"hand_on_sigbus", InstallHandOn<SIGBUS>, RaiseBusError, SIGBUS, 0, 1, "Error:Crash: SIGBUS (", kWritten, false,
     CalledOnceBeforeTheLog},
    {"hand_on_sigfpe", InstallHandOn<SIGFPE>, DivideByZero, SIGFPE, 0, 1, "Error:Crash: SIGFPE (", kWritten, false,
     CalledOnceBeforeTheLog},
    {"hand_on_sigill", InstallHandOn<SIGILL>, TrapInstruction, SIGILL, 0, 1, "Error:Crash: SIGILL (", kWritten, false,
     CalledOnceBeforeTheLog},
    {"hand_on_sigabrt", InstallHandOn<SIGABRT>, Abort, SIGABRT, 0, 1, "Error:Crash: SIGABRT (", kWritten, false,
     CalledOnceBeforeTheLog},
    {"hand_on_sigtrap", InstallHandOn<SIGTRAP>, Breakpoint, SIGTRAP, 0, 1, "Error:Crash: SIGTRAP (", kWritten, false,
     CalledOnceBeforeTheLog},
    {"hand_on_sigsys", InstallHandOn<SIGSYS>, MakeDeniedCall, SIGSYS, 0, 1,
     "Error:Crash: SIGSYS (system call refused by seccomp)", kWritten, false, CalledOnceBeforeTheLog},
    // No handler before ours: the code of a seccomp trap in words.
    {"sigsys_without_handler", nullptr, MakeDeniedCall, SIGSYS, 0, 1,
     "Error:Crash: SIGSYS (system call refused by seccomp)", kWritten},
    {"slow_recoveries", InstallSlowBarrier, SlowRecoveriesInTwoThreads, 0, 0, 0, nullptr, kNothing, false,
     RecoveredTwice},
};

auto Name = [](const ::testing::TestParamInfo<GuestCase>& info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(Sandboxes, GuestTest, ::testing::ValuesIn(kSandboxCases), Name);
INSTANTIATE_TEST_SUITE_P(Leaving, GuestTest, ::testing::ValuesIn(kLeavingCases), Name);
INSTANTIATE_TEST_SUITE_P(HostFirst, GuestTest, ::testing::ValuesIn(kHostFirstCases), Name);

// A call that succeeds leaves errno as the caller had it.
TEST(GuestInstall, SuccessLeavesErrnoAlone) {
  ScratchFolder scratch;
  const pid_t pid = fork();
  if (pid == 0) {
    errno = 0;
    const int in = OInstallCrashHandlerIn("crashes");
    const int inErrno = errno;
    errno = EDOM;
    const int plain = OInstallCrashHandler();
    const int plainErrno = errno;
    _exit(in == 0 && inErrno == 0 && plain == 0 && plainErrno == EDOM ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DescribeEnd(status);
}

}  // namespace
}  // namespace otrace_test
