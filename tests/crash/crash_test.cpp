// Crash capture: each case crashes a forked child with the handler installed
// and checks what it left behind: how the child ended, exactly one log (or
// none), its first line, the frame lines, the breadcrumbs newest first, and
// that the handler allocated nothing.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "crash_harness.h"
#include "crash_sites.h"
#include "fixture.h"
#include "otrace.h"
#include "otrace.hpp"
#include "otrace_crash.h"
#include "write_hook.h"

namespace otrace_test {
namespace {

// Allocations counted in the child, read by the parent after the child died.
std::atomic<long>* sharedCount;

// ---- What the children do -------------------------------------------------

void RunThread(void* (*body)(void*)) {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, body, nullptr) != 0) _exit(95);
  (void)pthread_join(thread, nullptr);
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

// A handler the host installed before ours, which runs first: it records
// what it was given and ends the process its own way, so its own report
// stands and no crash log is written; or it hands the crash on, resetting
// its action, and the crash is logged.
void NoteHostCall(int sig, const siginfo_t* info) {
  write_hook_set(WRITE_HOOK_PASS);  // its own write is a plain one
  char note[64];
  const int length = snprintf(note, sizeof note, "host %d %s", sig, info->si_addr == nullptr ? "null" : "other");
  const int fd = open("host.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0 && length > 0) (void)!write(fd, note, static_cast<size_t>(length));
}

void HostHandler(int sig, siginfo_t* info, void*) {
  NoteHostCall(sig, info);
  _exit(kHostExitCode);
}

void HandingOnHostHandler(int sig, siginfo_t* info, void*) {
  const int mode = write_hook_get();
  NoteHostCall(sig, info);
  write_hook_set(static_cast<enum write_hook_mode>(mode));
  signal(sig, SIG_DFL);
}

void InstallHostHandler() { SetHandler(SIGSEGV, HostHandler); }
void InstallHandingOnHostHandler() { SetHandler(SIGSEGV, HandingOnHostHandler); }

bool NotesHostCall(void (*setUp)()) { return setUp == InstallHostHandler || setUp == InstallHandingOnHostHandler; }

// For a crash log in a folder of its own: a handler the host installed
// after ours, which calls the one it saved (ours) and then notes the
// working directory that the host's code is given back, in a file at a path
// fixed beforehand.
char cwdNotePath[4096];
struct sigaction savedByHost;

void CwdNotingHostHandler(int sig, siginfo_t* info, void* context) {
  savedByHost.sa_sigaction(sig, info, context);
  write_hook_set(WRITE_HOOK_PASS);
  char cwd[256] = "?";
  (void)!getcwd(cwd, sizeof cwd);
  const int fd = open(cwdNotePath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) (void)!write(fd, cwd, strlen(cwd));
  _exit(kHostExitCode);
}

void PrepareCwdNote() {
  if (getcwd(cwdNotePath, sizeof cwdNotePath - 16) == nullptr) _exit(kCannotSetUp);
  std::strcat(cwdNotePath, "/cwd.txt");
}

// Crashes in a folder where nothing can be written, even by root.
void NullDereferenceInProc() {
  if (chdir("/proc") != 0) _exit(kCannotSetUp);
  NullDereference();
}

void NullDereferenceInProcUnderCwdNotingHandler() {
  SetHandler(SIGSEGV, CwdNotingHostHandler, 0, &savedByHost);
  if (!(savedByHost.sa_flags & SA_SIGINFO)) _exit(kCannotSetUp);
  NullDereferenceInProc();
}

// Ordinary logs, in the working directory's errorlogs, before the crash.
void ManyLogsThenNullDereference() {
  for (int n = 0; n < 40; ++n) OErrr("ordinary %d", n);
  NullDereference();
}

// errorlogs cannot be made: a file has its name.
void BlockLogFolder() { WriteFile("errorlogs", "not a folder"); }

void MakeOldLogs() {
  std::vector<int> numbers;
  for (int n = 1; n <= 32; ++n) numbers.push_back(n);
  MakeLogs(numbers);
}

// ---- Hosts that do what real programs do ------------------------------------------

void CountTick(int) {}

void InstallTickHandler() {
  SetHandler(SIGALRM, CountTick);  // no SA_RESTART: every tick interrupts
}

// A POSIX timer made with no sigevent, which signals SIGALRM, ticking fast
// while the crash is logged; the first log of the process clears 32 old ones.
void StartHostTimer(long nanoseconds) {
  MakeOldLogs();
  InstallTickHandler();
  timer_t timer;
  if (timer_create(CLOCK_MONOTONIC, nullptr, &timer) != 0) _exit(kCannotSetUp);
  struct itimerspec every;
  every.it_value = {0, nanoseconds};
  every.it_interval = {0, nanoseconds};
  if (timer_settime(timer, 0, &every, nullptr) != 0) _exit(kCannotSetUp);
}

void HostTimerEvery100Microseconds() { StartHostTimer(100 * 1000); }
void HostTimerEveryMillisecond() { StartHostTimer(1000 * 1000); }

// The main thread takes SIGALRM with sigwait, the way many programs run
// their timers, and every thread blocks it; the crash is in another thread.
void BlockAlarm() {
  ShortBound();
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  (void)pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
}

void HandlerHangsWhileMainThreadSitsInSigwait() {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, [](void*) -> void* {
        HandlerThatHangs();
        return nullptr;
      }, nullptr) != 0) {
    _exit(95);
  }
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGALRM);
  for (int sig = 0;;) (void)sigwait(&wanted, &sig);
}

// A probe: the host's own SIGSEGV handler, installed before ours, recovers
// from the fault with siglongjmp.
sigjmp_buf probeJump;

void RecoverFromProbe(int, siginfo_t*, void*) { siglongjmp(probeJump, 1); }

void InstallProbeHandler() { SetHandler(SIGSEGV, RecoverFromProbe); }

void Probe() {
  if (sigsetjmp(probeJump, 1) == 0) crash_site_null_dereference();
}

void ProbeThenAbort() {
  Probe();
  Abort();
}

void ProbeThenAbortInAnotherThread() {
  Probe();
  RunThread([](void*) -> void* {
    Abort();
    return nullptr;
  });
}

// A vfork child crashes before it execs; its parent, which has not reaped
// it, aborts.
void VforkChildCrashesThenParentAborts() {
  const pid_t child = vfork();
  if (child == 0) crash_site_null_dereference();
  Abort();
}

// A periodic interval timer and a probe: the timer must be exactly as it
// was after the recovered fault. Exits 0 when it is.
constexpr long kIntervalMicroseconds = 50 * 1000;

void StartIntervalTimerAndProbeHandler() {
  InstallTickHandler();
  struct itimerval every;
  every.it_value = {0, kIntervalMicroseconds};
  every.it_interval = {0, kIntervalMicroseconds};
  if (setitimer(ITIMER_REAL, &every, nullptr) != 0) _exit(kCannotSetUp);
  InstallProbeHandler();
}

void ProbeThenCheckIntervalTimer() {
  Probe();
  struct itimerval now;
  if (getitimer(ITIMER_REAL, &now) != 0) _exit(1);
  const bool kept = now.it_interval.tv_sec == 0 && now.it_interval.tv_usec == kIntervalMicroseconds &&
                    (now.it_value.tv_sec != 0 || now.it_value.tv_usec != 0);
  _exit(kept ? 0 : 1);
}

// Another process sends SIGSEGV, which the host ignores: nothing happens.
void IgnoreSegv() { signal(SIGSEGV, SIG_IGN); }

void SignalFromAnotherProcess() {
  StartCountingAllocations();
  const pid_t sender = fork();
  if (sender == 0) {
    (void)kill(getppid(), SIGSEGV);
    _exit(0);
  }
  int status = 0;
  (void)waitpid(sender, &status, 0);
  _exit(0);
}

// Another process sends SIGBUS, for which the host has a handler that
// returns: the host goes on, nothing is written; a later abort is logged.
void InstallReturningBusHandler() { SetHandler(SIGBUS, CountTick); }

void SignalFromAnotherProcessThenAbort() {
  const pid_t sender = fork();
  if (sender == 0) {
    (void)kill(getppid(), SIGBUS);
    _exit(0);
  }
  int status = 0;
  (void)waitpid(sender, &status, 0);
  Abort();
}

// The host sends itself a SIGSEGV with kill: a crash, though no fault.
void KillSelf() {
  StartCountingAllocations();
  (void)kill(getpid(), SIGSEGV);
}

void CallThroughNull() {
  StartCountingAllocations();
  crash_site_call_null();
}

// The log's write makes a system call that a seccomp filter traps with
// SIGSYS (TrapDeniedCall, the set-up): that call fails, the log is still
// written, and the process still ends by the crash's own signal.
void SystemCallDeniedInsideTheHandler() {
  write_hook_set(WRITE_HOOK_DENIED);
  NullDereference();
}

// The handler's write faults, after the host's SIGSEGV handler from before
// ours, which ran first, handed the crash on: the process still ends by the
// fault.
void FaultInsideTheHandlerWithHostHandler() {
  write_hook_set(WRITE_HOOK_FAULT);
  NullDereference();
}

// The log hangs in a child made by fork, where no thread of the parent
// runs. The parent exits with 100 and the signal that ended the child.
void HandlerHangsInForkedChild() {
  const pid_t child = fork();
  if (child == 0) HandlerThatHangs();
  int status = 0;
  (void)waitpid(child, &status, 0);
  _exit(WIFSIGNALED(status) ? 100 + WTERMSIG(status) : 99);
}

// Modules that the crashing code lies in: the test's plugin, copied where
// its path is too long for a frame line, or replaced on disk after loading.
std::string CurrentFolder() {
  char path[4096];
  return getcwd(path, sizeof path) != nullptr ? std::string(path) : std::string();
}

std::string LongPluginPath() {
  std::string path = CurrentFolder();
  for (char c : {'a', 'b', 'c'}) path += "/" + std::string(200, c);
  return path + "/plugin_with_a_name_to_keep.so";
}

std::string ReplacedPluginPath() { return CurrentFolder() + "/plugin.so"; }

bool CopyFile(const std::string& from, const std::string& to) {
  const std::string bytes = ReadFile(from);
  const int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
  if (fd < 0) return false;
  const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return close(fd) == 0 && written;
}

void CrashInPlugin(const std::string& path, bool replaceFirst) {
  void* plugin = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) _exit(kCannotSetUp);
  auto crash = reinterpret_cast<void (*)()>(dlsym(plugin, "crash_plugin_crash"));
  if (crash == nullptr) _exit(kCannotSetUp);
  // A new file at the same path, as an update of a running program leaves it.
  if (replaceFirst && (!CopyFile(OTRACE_CRASH_PLUGIN, path + ".new") || rename((path + ".new").c_str(), path.c_str()) != 0)) {
    _exit(kCannotSetUp);
  }
  StartCountingAllocations();
  crash();
}

void PlaceLongPlugin() {
  std::string folder = CurrentFolder();
  for (char c : {'a', 'b', 'c'}) {
    folder += "/" + std::string(200, c);
    if (mkdir(folder.c_str(), 0755) != 0) _exit(kCannotSetUp);
  }
  if (!CopyFile(OTRACE_CRASH_PLUGIN, LongPluginPath())) _exit(kCannotSetUp);
}

void PlaceReplacedPlugin() {
  if (!CopyFile(OTRACE_CRASH_PLUGIN, ReplacedPluginPath())) _exit(kCannotSetUp);
}

void CrashInLongPlugin() { CrashInPlugin(LongPluginPath(), false); }
void CrashInReplacedPlugin() { CrashInPlugin(ReplacedPluginPath(), true); }

// ---- The cases ---------------------------------------------------------------

struct CrashCase {
  const char* name;           // also the newest breadcrumb
  void (*crash)();            // in the child, after the handler and breadcrumbs
  int endSignal;              // the child ends by this signal ...
  int exitCode;               // ... or, when endSignal is 0, exits with this
  const char* firstLine;      // the crash log's first line starts with it; nullptr: no log
  void (*setUp)() = nullptr;  // in the child, before the handler is installed
  bool framesExpected = true;
  bool handlerAllocates = false;  // the C++ hook rethrows, which allocates
  int logs = 1;  // logs written: the breadcrumbs are in the first, the crash in the last
  void (*checkLog)(const std::string& text) = nullptr;  // more about the crash log
  bool waitsOutTheBound = false;  // ends when the handler's (short) bound runs out
  const char* folder = nullptr;   // installed with OInstallCrashHandlerIn(folder)
};

// Where the case's logs go, relative to the scratch folder.
std::string LogPath(const CrashCase& c, int number) {
  return (c.folder == nullptr ? std::string() : std::string(c.folder) + "/") + LogName(number);
}

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

// The case in a child, its standard error in stderr.txt.
ChildEnd RunCase(const CrashCase& c) {
  return RunChild(
      [&c] {
        CountAllocationsInto(sharedCount);
        if (c.setUp != nullptr) c.setUp();
        if ((c.folder != nullptr ? OInstallCrashHandlerIn(c.folder) : OInstallCrashHandler()) != 0) _exit(90);
        LeaveBreadcrumbs(c.name);
        c.crash();
      },
      ChildStandardError::kToFile);
}

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) == nullptr ? std::string() : std::string(resolved);
}

// "... <n> frames left out ..." (or "1 frame"): n, else 0.
long LeftOut(const std::string& line) {
  long count = 0;
  char word[16] = {};
  if (std::sscanf(line.c_str(), "... %ld %15s left out ...", &count, word) != 2) return 0;
  return count;
}

// "Module: <path> build-id <hex>" (or "?").
struct Module {
  std::string path;
  std::string buildId;
};

std::vector<Module> ModulesOf(const std::string& text) {
  std::vector<Module> modules;
  for (const std::string& line : Lines(text)) {
    if (line == "Function trace:") break;
    const std::size_t id = line.rfind(" build-id ");
    if (line.rfind("Module: ", 0) != 0 || id == std::string::npos) continue;
    modules.push_back({line.substr(8, id - 8), line.substr(id + 10)});
  }
  return modules;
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

std::vector<std::string> LogNames(int count) {
  std::vector<std::string> names;
  for (int n = 1; n <= count; ++n) names.push_back(LogName(n).substr(std::strlen("errorlogs/")));
  return names;
}

TEST_P(CrashTest, LeavesOneLogAndEndsAsItWould) {
  const CrashCase& c = GetParam();
  const ChildEnd end = RunCase(c);
  ASSERT_FALSE(end.hung) << "the child was still running after " << kHangGuardSeconds << " s";
  if (CouldNotSetUp(end)) GTEST_SKIP() << "this system does not allow the case's set-up";
  ExpectEnd(end, c.endSignal, c.exitCode, c.waitsOutTheBound);

  const std::vector<std::string> logs =
      ListFolder(c.folder == nullptr ? "errorlogs" : std::string(c.folder) + "/errorlogs");
  if (NotesHostCall(c.setUp)) {
    EXPECT_EQ(ReadFile("host.txt"), "host " + std::to_string(SIGSEGV) + " null");
  }
  if (c.firstLine == nullptr) {
    EXPECT_TRUE(logs.empty()) << "logs: " << ::testing::PrintToString(logs);
    return;
  }
  ASSERT_EQ(logs, LogNames(c.logs));
  if (c.folder != nullptr) {
    EXPECT_TRUE(ListFolder("errorlogs").empty());
  }
  const std::string text = ReadFile(LogPath(c, c.logs));
  // The line on standard error names the file written, by its absolute path.
  if (!c.handlerAllocates) {
    std::string said;
    for (const std::string& line : Lines(ReadFile("stderr.txt"))) {
      if (line.rfind("otrace: ", 0) == 0) said = line;
    }
    EXPECT_EQ(said, "otrace: crash log written to " + RealPath(".") + "/" + LogPath(c, c.logs));
  }
  const std::vector<std::string> lines = Lines(text);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind(c.firstLine, 0), 0u) << "first line: " << lines[0];

  // Frames in order, none twice, those left out counted, at most 40 lines.
  long frames = 0;
  int frameLines = 0;
  for (const std::string& line : lines) {
    Frame frame;
    if (line == "Function trace:") break;
    frames += LeftOut(line);
    if (ParseFrame(line, &frame)) {
      EXPECT_EQ(frame.index, frames) << line;
      frames = frame.last + 1;
      ++frameLines;
    }
  }
  if (c.framesExpected) {
    EXPECT_GE(frameLines, 1) << text;
    EXPECT_LE(frameLines, 40) << text;
  }
  const std::vector<std::string> first = Lines(ReadFile(LogPath(c, 1)));
  const auto traceStart = std::find(first.begin(), first.end(), "Function trace:");
  const std::vector<std::string> trace(traceStart == first.end() ? first.end() : traceStart + 1, first.end());
  EXPECT_EQ(trace, (std::vector<std::string>{c.name, "step_one", "main"})) << ReadFile(LogPath(c, 1));
  if (c.checkLog != nullptr) c.checkLog(text);

  if (AllocationCountingAvailable() && !c.handlerAllocates) {
    EXPECT_EQ(sharedCount->load(), 0) << "allocations after the crash";
  }
  if (c.setUp == PrepareCwdNote) {
    EXPECT_EQ(ReadFile("cwd.txt"), "/proc") << "the working directory was not given back";
  }
}

std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  pclose(pipe);
  return output;
}

// The function addr2line names at a frame's module and offset.
std::string FunctionAt(const Frame& frame) {
  const std::string output =
      RunCommand(std::string(OTRACE_ADDR2LINE) + " -f -e '" + frame.module + "' " + frame.offset + " 2>&1");
  return Lines(output).empty() ? output : Lines(output)[0];
}

// The call to address 0 is frame #0, in no module; its caller follows.
void ExpectCallerOfNullCall(const std::string& text) {
  const std::vector<Frame> frames = FramesOf(text);
  ASSERT_GE(frames.size(), 2u) << text;
  EXPECT_EQ(frames[0].address, "0x0") << text;
  EXPECT_EQ(frames[0].module, "") << text;
  EXPECT_EQ(FunctionAt(frames[1]), "crash_site_call_null") << text;
}

// The path keeps its end: the file name.
void ExpectLongPathKeepsItsEnd(const std::string& text) {
  const std::vector<Frame> frames = FramesOf(text);
  ASSERT_FALSE(frames.empty()) << text;
  const std::string name = "/plugin_with_a_name_to_keep.so";
  const std::string& module = frames[0].module;
  EXPECT_EQ(module.rfind("...", 0), 0u) << text;
  EXPECT_TRUE(module.size() > name.size() && module.compare(module.size() - name.size(), name.size(), name) == 0)
      << text;
}

// The path is the file's own, which addr2line can open, and the line says
// the module loaded from it was replaced.
void ExpectReplacedModule(const std::string& text) {
  const std::vector<Frame> frames = FramesOf(text);
  ASSERT_FALSE(frames.empty()) << text;
  EXPECT_EQ(frames[0].module, ReplacedPluginPath()) << text;
  EXPECT_TRUE(frames[0].Marked("replaced on disk")) << text;
  EXPECT_EQ(FunctionAt(frames[0]), "crash_plugin_crash") << text;
}

// The crash site names itself; its caller is named by the call, mangled as
// the symbol table spells it, the offset counted from the real address.
void ExpectNamedFrames(const std::string& text) {
  const std::vector<Frame> frames = FramesOf(text);
  ASSERT_GE(frames.size(), 2u) << text;
  EXPECT_EQ(frames[0].name, "crash_site_null_dereference") << text;
  EXPECT_EQ(frames[1].name.rfind("_ZN", 0), 0u) << text;
  const std::string symbols = RunCommand(std::string(OTRACE_NM) + " '" + frames[1].module + "'");
  unsigned long long start = 0;
  for (const std::string& line : Lines(symbols)) {
    if (EndsWith(line, " " + frames[1].name)) start = std::stoull(line, nullptr, 16);
  }
  EXPECT_EQ(std::stoull(frames[1].offset, nullptr, 16) - std::stoull(frames[1].nameOffset, nullptr, 16), start)
      << text;
}

std::string BuildIdOf(const std::string& path) {
  const std::string notes = RunCommand(std::string(OTRACE_READELF) + " -n '" + path + "'");
  const std::size_t at = notes.find("Build ID: ");
  if (at == std::string::npos) return "?";
  return Lines(notes.substr(at + 10))[0];
}

// One module line per module of the frames, after them, with the build id
// readelf reads in the file.
void ExpectModuleLines(const std::string& text) {
  ExpectNamedFrames(text);
  std::vector<std::string> paths;
  for (const Frame& frame : FramesOf(text)) {
    if (!frame.module.empty() && std::find(paths.begin(), paths.end(), frame.module) == paths.end()) {
      paths.push_back(frame.module);
    }
  }
  const std::vector<Module> modules = ModulesOf(text);
  ASSERT_EQ(modules.size(), paths.size()) << text;
  for (std::size_t i = 0; i < modules.size(); ++i) {
    EXPECT_EQ(modules[i].path, paths[i]) << text;
    EXPECT_EQ(modules[i].buildId, BuildIdOf(paths[i])) << text;
  }
  EXPECT_GT(text.find("\nModule: "), text.rfind("\n#")) << "module lines come after the frames:\n" << text;
}

// The recursion is one line that counts its frames; frames were left out
// of the middle, and the outermost ones, the thread's first function among
// them, stay.
void ExpectDeepRecursionFrom(const std::string& text, const std::string& outermost) {
  const std::vector<Frame> frames = FramesOf(text);
  const auto run = std::find_if(frames.begin(), frames.end(), [](const Frame& f) {
    return f.name == "crash_site_recurse" && f.last - f.index >= 10;
  });
  EXPECT_NE(run, frames.end()) << text;
  EXPECT_NE(text.find(" frames left out ...\n"), std::string::npos) << text;
  const auto first = std::find_if(frames.begin(), frames.end(),
                                  [&](const Frame& f) { return f.name.find(outermost) != std::string::npos; });
  EXPECT_TRUE(first != frames.end() && first > run) << text;
}

void ExpectDeepRecursion(const std::string& text) { ExpectDeepRecursionFrom(text, "main"); }
void ExpectDeepRecursionInThread(const std::string& text) {
  ExpectDeepRecursionFrom(text, "StackOverflowInSecondThread");
}

const CrashCase kCases[] = {
    {"null_dereference", NullDereference, SIGSEGV, 0, "Error:Crash: SIGSEGV (address not mapped)", nullptr, true,
     false, 1, ExpectModuleLines},
    {"abort", Abort, SIGABRT, 0, "Error:Crash: SIGABRT (sent by tkill from process "},
    {"divide_by_zero", DivideByZero, SIGFPE, 0, "Error:Crash: SIGFPE (integer divide by zero)"},
    {"trap_instruction", TrapInstruction, SIGILL, 0, "Error:Crash: SIGILL ("},
    {"breakpoint", Breakpoint, SIGTRAP, 0, "Error:Crash: SIGTRAP ("},
    {"stack_overflow", StackOverflow, SIGSEGV, 0, "Error:Crash: SIGSEGV (stack overflow)", nullptr, true, false, 1,
     ExpectDeepRecursion},
    {"bus_error_raised", RaiseBusError, SIGBUS, 0, "Error:Crash: SIGBUS (sent by tkill"},
    {"bad_system_call_raised", RaiseBadSystemCall, SIGSYS, 0, "Error:Crash: SIGSYS (sent by tkill"},
    {"second_thread", CrashInSecondThread, SIGSEGV, 0, "Error:Crash: SIGSEGV (address not mapped)"},
    {"stack_overflow_second_thread", StackOverflowInSecondThread, SIGSEGV, 0, "Error:Crash: SIGSEGV (stack overflow)",
     nullptr, true, false, 1, ExpectDeepRecursionInThread},
    {"two_threads_at_once", TwoThreadsCrashAtOnce, SIGSEGV, 0, "Error:Crash: SIGSEGV (address not mapped)"},
    {"double_free_rotating", DoubleFreeWithAnotherThread, SIGABRT, 0, "Error:Crash: SIGABRT (", MakeOldLogs},
    {"host_handler_hands_on", NullDereference, SIGSEGV, 0, "Error:Crash: SIGSEGV (address not mapped)",
     InstallHandingOnHostHandler},
    {"uncaught_exception", ThrowUncaught, SIGABRT, 0, "Error:Uncaught exception: disk full", nullptr,
     false, true},
    {"killed_by_itself", KillSelf, SIGSEGV, 0, "Error:Crash: SIGSEGV (sent by kill from process "},
    // What real programs do around a crash.
    {"host_timer_every_100us", NullDereference, SIGSEGV, 0, "Error:Crash: SIGSEGV (address not mapped)",
     HostTimerEvery100Microseconds},
    {"host_timer_every_1ms", NullDereference, SIGSEGV, 0, "Error:Crash: SIGSEGV (address not mapped)",
     HostTimerEveryMillisecond},
    // A fault the host recovers from writes nothing: the abort is the first log.
    {"probe_then_abort", ProbeThenAbort, SIGABRT, 0, "Error:Crash: SIGABRT (", InstallProbeHandler},
    {"probe_then_abort_other_thread", ProbeThenAbortInAnotherThread, SIGABRT, 0, "Error:Crash: SIGABRT (",
     InstallProbeHandler},
    {"vfork_child_crash_then_abort", VforkChildCrashesThenParentAborts, SIGABRT, 0, "Error:Crash: SIGABRT (",
     nullptr, true, false, 2},
    {"sent_signal_then_abort", SignalFromAnotherProcessThenAbort, SIGABRT, 0, "Error:Crash: SIGABRT (",
     InstallReturningBusHandler},
    {"seccomp_trap_inside_handler", SystemCallDeniedInsideTheHandler, SIGSEGV, 0,
     "Error:Crash: SIGSEGV (address not mapped)", TrapDeniedCall},
    // Frames that stay usable.
    {"call_through_null", CallThroughNull, SIGSEGV, 0, "Error:Crash: SIGSEGV (address not mapped)", nullptr, true,
     false, 1, ExpectCallerOfNullCall},
    {"long_module_path", CrashInLongPlugin, SIGSEGV, 0, "Error:Crash: SIGSEGV (address not mapped)",
     PlaceLongPlugin, true, false, 1, ExpectLongPathKeepsItsEnd},
    {"module_replaced_on_disk", CrashInReplacedPlugin, SIGSEGV, 0, "Error:Crash: SIGSEGV (address not mapped)",
     PlaceReplacedPlugin, true, false, 1, ExpectReplacedModule},
    // A folder of their own, whatever the working directory at crash time.
    {"folder_from_unwritable_cwd", NullDereferenceInProcUnderCwdNotingHandler, 0, kHostExitCode,
     "Error:Crash: SIGSEGV (address not mapped)", PrepareCwdNote, true, false, 1, ExpectNamedFrames, false, "crashes"},
};

INSTANTIATE_TEST_SUITE_P(Kinds, CrashTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return info.param.name; });

const CrashCase kNoLogCases[] = {
    {"removed_handler", RemoveThenCrash, SIGSEGV, 0, nullptr},
    {"ignored_signal_from_another_process", SignalFromAnotherProcess, 0, 0, nullptr, IgnoreSegv},
    // The host's handler from before ours runs first and ends the process
    // itself: its own report stands.
    {"host_handler_before", NullDereference, 0, kHostExitCode, nullptr, InstallHostHandler},
    // A probe the host recovers from writes nothing, and the host's interval
    // timer is as it was.
    {"probe_keeps_interval_timer", ProbeThenCheckIntervalTimer, 0, 0, nullptr, StartIntervalTimerAndProbeHandler},
};

INSTANTIATE_TEST_SUITE_P(Without, CrashTest, ::testing::ValuesIn(kNoLogCases),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return info.param.name; });

// When the handler itself faults, or hangs, the log is cut short (its one
// write never happens), but the child still ends by its own signal: the
// fault without recursing, the hang when the handler's time bound runs out.
class HandlerInTrouble : public CrashTest {};

TEST_P(HandlerInTrouble, StillEndsBySignal) {
  const CrashCase& c = GetParam();
  const ChildEnd end = RunCase(c);
  ASSERT_FALSE(end.hung) << "the child was still running after " << kHangGuardSeconds << " s";
  ExpectEnd(end, c.endSignal, c.exitCode, c.waitsOutTheBound);
  const std::vector<std::string> logs = ListFolder("errorlogs");
  ASSERT_EQ(logs, std::vector<std::string>{"errorlog00001.txt"});
  EXPECT_EQ(ReadFile(LogName(1)), "");
  if (NotesHostCall(c.setUp)) {
    EXPECT_EQ(ReadFile("host.txt"), "host " + std::to_string(SIGSEGV) + " null");
  }
}

// Hosts with a timer thread in sigwait, or a fork: the bound holds all the
// same. A fault inside ours after the host's handler from before ours
// handed the crash on.
const CrashCase kTroubleCases[] = {
    {"fault_inside_handler", CrashInsideTheHandler, SIGSEGV, 0, nullptr},
    {"handler_hangs", HandlerThatHangs, SIGSEGV, 0, nullptr, ShortBound, true, false, 1, nullptr, true},
    {"handler_hangs_main_thread_in_sigwait", HandlerHangsWhileMainThreadSitsInSigwait, SIGSEGV, 0, nullptr,
     BlockAlarm, true, false, 1, nullptr, true},
    {"handler_hangs_forked_child", HandlerHangsInForkedChild, 0, 100 + SIGSEGV, nullptr, ShortBound, true, false, 1,
     nullptr, true},
    {"fault_inside_handler_host_before", FaultInsideTheHandlerWithHostHandler, SIGSEGV, 0, nullptr,
     InstallHandingOnHostHandler},
};

INSTANTIATE_TEST_SUITE_P(Kinds, HandlerInTrouble, ::testing::ValuesIn(kTroubleCases),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return info.param.name; });

// A crash inside the host's own OErrr (a bad %s argument): that call had
// created its log, and keeps it with what it wrote before the fault, which
// is nothing; the crash log comes next and still has the breadcrumbs, which
// the crashed call had not yet taken.
TEST_F(CrashTest, CrashInsideTheHostsErrorLog) {
  const CrashCase c{"inside_error_log", CrashInsideErrorLog, SIGSEGV, 0, "Error:Crash: SIGSEGV (address not mapped)"};
  const ChildEnd end = RunCase(c);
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

// The README's step: addr2line turns frame #0's module and offset into the
// function that crashed.
TEST_F(CrashTest, Addr2lineNamesTheCrashingFunction) {
  const CrashCase c = kCases[0];
  ASSERT_FALSE(RunCase(c).hung);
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

// ---- A folder of their own ------------------------------------------------------

struct sigaction ActionOf(int sig) {
  struct sigaction action;
  sigaction(sig, nullptr, &action);
  return action;
}

std::string LastOtraceLine(const std::string& path) {
  std::string said;
  for (const std::string& line : Lines(ReadFile(path))) {
    if (line.rfind("otrace: ", 0) == 0) said = line;
  }
  return said;
}

// The crash log takes the library's next number in its own folder, where
// the rotation of the ordinary logs, before and after, never reaches it.
TEST_F(CrashTest, OrdinaryLogsNeverTouchTheCrashFolder) {
  CrashCase c = kCases[0];
  c.crash = ManyLogsThenNullDereference;
  c.folder = "crashes";
  ASSERT_FALSE(RunCase(c).hung);
  const std::vector<std::string> crashLogs = ListFolder("crashes/errorlogs");
  ASSERT_EQ(crashLogs.size(), 1u) << ::testing::PrintToString(crashLogs);
  EXPECT_EQ(ReadFile("crashes/errorlogs/" + crashLogs[0]).rfind("Error:Crash: SIGSEGV", 0), 0u);
  EXPECT_EQ(LastOtraceLine("stderr.txt"),
            "otrace: crash log written to " + RealPath("crashes") + "/errorlogs/" + crashLogs[0]);

  const pid_t pid = fork();
  if (pid == 0) {
    for (int n = 0; n < 40; ++n) OErrr("ordinary %d", n);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(ListFolder("crashes/errorlogs"), crashLogs);
  for (const std::string& name : ListFolder("errorlogs")) {
    EXPECT_EQ(ReadFile("errorlogs/" + name).find("Crash:"), std::string::npos) << name;
  }
}

// Where no log can be written, the line says so, and where it was tried.
TEST_F(CrashTest, StandardErrorSaysWhenNoLogCouldBeWritten) {
  CrashCase c = kCases[0];
  c.setUp = BlockLogFolder;
  ASSERT_FALSE(RunCase(c).hung);
  EXPECT_EQ(LastOtraceLine("stderr.txt"), "otrace: no crash log could be written in " + RealPath(".") + "/errorlogs");
}

// A folder that cannot be had changes nothing.
TEST(CrashFolder, RefusedFolderInstallsNothing) {
  ScratchFolder scratch;
  const struct sigaction before = ActionOf(SIGSEGV);
  EXPECT_EQ(OInstallCrashHandlerIn(nullptr), -1);
  EXPECT_EQ(OInstallCrashHandlerIn(""), -1);
  WriteFile("file", "");
  EXPECT_EQ(OInstallCrashHandlerIn("file"), -1);
  EXPECT_EQ(OInstallCrashHandlerIn("missing/two_levels"), -1);
  EXPECT_EQ(ActionOf(SIGSEGV).sa_handler, before.sa_handler);
  EXPECT_FALSE(Exists("missing"));
}

// ---- Installing and removing -----------------------------------------------------

void OtherHandler(int) {}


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
  const ChildEnd end = RunChild(
      [&body] {
        body();
        _exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ChildStandardError::kInherited);
  EXPECT_FALSE(end.hung) << "the child was still running after " << kHangGuardSeconds << " s";
  EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << DescribeEnd(end.status);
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

// ---- Unloading ----------------------------------------------------------------------

int ThreadCount() { return static_cast<int>(ListFolder("/proc/self/task").size()); }

// A host's worker thread installs the handler through a plugin that linked
// the crash archive, and outlives the plugin.
std::atomic<int> workerStage{0};

void OnHostSignal(int) {}

void* PluginWorker(void* install) {
  const int installed = reinterpret_cast<int (*)()>(install)();
  workerStage.store(installed == 0 ? 1 : -1);
  while (workerStage.load() == 1) {
  }
  // A handler of the host's own that runs on the alternate stack, which must
  // still be mapped; then the thread ends, which must not call into the
  // unloaded plugin.
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnHostSignal;
  action.sa_flags = SA_ONSTACK;
  (void)sigaction(SIGUSR1, &action, nullptr);
  (void)raise(SIGUSR1);
  return nullptr;
}

TEST(UnloadTest, APluginThatInstalledLeavesNothingBehind) {
  InChild([] {
    void* plugin = dlopen(OTRACE_CRASH_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plugin, nullptr) << dlerror();
    void* install = dlsym(plugin, "crash_plugin_install");
    ASSERT_NE(install, nullptr);
    const int threadsBefore = ThreadCount();
    pthread_t worker;
    ASSERT_EQ(pthread_create(&worker, nullptr, PluginWorker, install), 0);
    while (workerStage.load() == 0) {
    }
    ASSERT_EQ(workerStage.load(), 1) << "the plugin's OInstallCrashHandler failed";
    EXPECT_GT(ThreadCount(), threadsBefore + 1) << "a watchdog thread runs while installed";

    ASSERT_EQ(dlclose(plugin), 0);
    EXPECT_EQ(dlopen(OTRACE_CRASH_PLUGIN, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the plugin is still loaded";
    EXPECT_EQ(ThreadCount(), threadsBefore + 1) << "only the host's own threads are left";
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) {
      const struct sigaction action = ActionOf(sig);
      EXPECT_TRUE(!(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_DFL) << strsignal(sig);
    }
    // A fork handler the plugin registered must have gone with it.
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a fork after the unload ended with status " << status;
    workerStage.store(2);
    EXPECT_EQ(pthread_join(worker, nullptr), 0);
  });
}

}  // namespace
}  // namespace otrace_test
