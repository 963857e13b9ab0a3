// libotrace_mt with threads, POSIX only: a forked child lists no parent
// thread, a log from a signal handler fits a 16 KiB stack, and a worker's
// crash log leads with the worker's breadcrumbs.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "log_sections.h"

namespace otrace_test {

long ThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

long ResidentKilobytes() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kilobytes = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmRSS: %ld", &kilobytes) == 1) break;
  }
  std::fclose(status);
  return kilobytes;
}

namespace {

using ThreadsTest = OtraceTest;

// A forked child has one thread: the parent's other threads are not listed
// there, and the child's own trace is what the forking thread recorded.
TEST_F(ThreadsTest, AForkedChildListsNoParentThread) {
  Recorders workers(lib_, 2);
  lib_.LogFunctionTrace("before_fork", nullptr);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    lib_.LogFunctionTrace("in_child", nullptr);
    lib_.Errr("child");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog("child", {"in_child", "before_fork"}));

  lib_.Errr("parent");
  workers.Stop();
  const ParsedLog parent = Parse(ReadFile(LogName(2)));
  ASSERT_TRUE(parent.whole);
  EXPECT_EQ(parent.own, std::vector<std::string>{"before_fork"});
  EXPECT_EQ(parent.others.size(), 2u);
}

// Runs body in a forked child and expects it to exit with 0; body returns
// the exit code. The child ends with _exit, as a forked child of a
// threaded program must.
template <typename Body>
void InAChild(Body body) {
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(60);
    _exit(body());
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The child of a parent whose 300 threads hold rings: its own new threads
// still get rings of their own, and the thread that forked (the child's
// main thread, whose id is the child's process id) is listed under that
// id at once, before it writes a log itself.
TEST_F(ThreadsTest, AForkedChildOfAParentWithManyThreadsGivesItsThreadsRings) {
  if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer starts no thread in the child of a threaded fork";
  Holders holders(lib_, 300, "parent_");
  lib_.LogFunctionTrace("forking", nullptr);
  InAChild([&] {
    int failures = 0;
    for (int t = 0; t < 4; ++t) {
      std::thread([&, t] {
        const std::string name = "child_thread_" + std::to_string(t);
        lib_.LogFunctionTrace(name.c_str(), nullptr);
        lib_.Errr("child %d", t);
      }).join();
      const ParsedLog log = Parse(ReadFile(LogName(t + 1)));
      if (!log.whole || log.own != std::vector<std::string>{"child_thread_" + std::to_string(t)}) failures |= 1;
      if (log.order != std::vector<long>{static_cast<long>(getpid())}) failures |= 2;
      const auto forking = log.others.find(static_cast<long>(getpid()));
      if (forking == log.others.end() || forking->second != std::vector<std::string>{"forking"}) failures |= 4;
    }
    return failures;
  });
  const std::string first = ReadFile(LogName(1));
  EXPECT_EQ(Parse(first).own, std::vector<std::string>{"child_thread_0"}) << first;
}

// A fork after the library was unloaded calls nothing of it: the system
// dropped its fork hook with it.
TEST_F(ThreadsTest, AForkAfterTheLibraryWasUnloadedRunsNothingOfIt) {
  lib_.LogFunctionTrace("before_unload", nullptr);
  lib_.Unload();
  ASSERT_FALSE(LibraryIsMapped());
  InAChild([] { return 0; });
  lib_.Load();
}

// The resident memory that each of count live threads adds, in KiB, with
// a full ring of the longest lines each, measured in a forked child so that
// every count starts from the same memory. The threads have small stacks
// and block on a pipe until released.
double KilobytesPerRecordingThread(Library& lib, int count) {
  int report[2];
  if (pipe(report) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    int gate[2];
    if (pipe(gate) != 0) _exit(1);
    static const std::string line(255, 'l');
    struct Start {
      Library* lib;
      int gate;
      std::atomic<int>* ready;
    };
    std::atomic<int> ready{0};
    Start start{&lib, gate[0], &ready};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 128 * 1024);
    const long before = ResidentKilobytes();
    std::vector<pthread_t> threads(static_cast<std::size_t>(count));
    for (pthread_t& thread : threads) {
      const auto body = [](void* data) -> void* {
        Start* start = static_cast<Start*>(data);
        for (int i = 0; i < 64; ++i) start->lib->LogFunctionTrace(line.c_str(), nullptr);
        start->ready->fetch_add(1);
        char byte;
        (void)!read(start->gate, &byte, 1);
        return nullptr;
      };
      if (pthread_create(&thread, &attributes, body, &start) != 0) _exit(2);
    }
    while (ready.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double perThread = static_cast<double>(ResidentKilobytes() - before) / count;
    close(gate[1]);
    for (pthread_t thread : threads) pthread_join(thread, nullptr);
    (void)!write(report[1], &perThread, sizeof perThread);
    _exit(0);
  }
  close(report[1]);
  double perThread = -1;
  if (read(report[0], &perThread, sizeof perThread) != sizeof perThread) perThread = -1;
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? perThread : -1;
}

// Rings are taken as threads need them, in blocks, and the memory of each
// is only that of the ring its thread writes: 2,000 recording threads cost
// no more memory each than 256 do.
TEST_F(ThreadsTest, TwoThousandThreadsCostNoMoreMemoryEachThanTwoHundredFiftySix) {
  if (kSanitizer) GTEST_SKIP() << "a sanitizer's own memory per thread hides the library's";
  const double few = KilobytesPerRecordingThread(lib_, 256);
  const double many = KilobytesPerRecordingThread(lib_, 2000);
  std::cout << "[ memory   ] " << few << " KiB per thread with 256 threads, " << many << " KiB with 2,000\n";
  ASSERT_GT(few, 0);
  ASSERT_GT(many, 0);
  EXPECT_LT(many, few * 1.1 + 1);
  EXPECT_GT(many, 16) << "each ring's 64 entries of 256 bytes are resident";
}

// A SIGSEGV action of the test's own for the length of a test, as a crash
// handler would put in place.
class SegvAction {
 public:
  explicit SegvAction(int flags) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previous_);
  }
  ~SegvAction() { sigaction(SIGSEGV, &previous_, nullptr); }
  SegvAction(const SegvAction&) = delete;
  SegvAction& operator=(const SegvAction&) = delete;

 private:
  struct sigaction previous_ {};
};

stack_t CurrentAlternateStack() {
  stack_t current{};
  sigaltstack(nullptr, &current);
  return current;
}

bool Mapped(const void* address) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) / page * page);
  return msync(start, page, MS_ASYNC) == 0;
}

// Whether the process still has the guard page of a crash stack that
// starts at stack: an inaccessible page of its own right below it. (The
// addresses alone may be mapped again by then, by anyone.)
bool GuardPageBelow(const void* stack) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto end = reinterpret_cast<std::uintptr_t>(stack);
  std::FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return false;
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long from = 0;
    unsigned long to = 0;
    char permissions[8] = {};
    if (std::sscanf(line, "%lx-%lx %7s", &from, &to, permissions) != 3) continue;
    found = from == end - page && to == end && std::string(permissions) == "---p";
  }
  std::fclose(maps);
  return found;
}

// A thread that never set up a crash handler of its own gets a crash stack
// with its first breadcrumb while the SIGSEGV action asks for one, and
// gives it back when it ends; without such an action, or with a stack of
// its own, it is given none.
TEST_F(ThreadsTest, AThreadGetsACrashStackWithItsFirstBreadcrumbWhenTheCrashHandlerWantsOne) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer gives every thread an alternate stack of its own";
  stack_t seen{};
  {
    const SegvAction action(SA_ONSTACK);
    std::thread([&] {
      lib_.LogFunctionTrace("first", nullptr);
      seen = CurrentAlternateStack();
    }).join();
  }
  ASSERT_EQ(seen.ss_flags & SS_DISABLE, 0) << "no alternate stack";
  EXPECT_GE(seen.ss_size, 64u * 1024);
  EXPECT_FALSE(GuardPageBelow(seen.ss_sp)) << "the stack outlived its thread";

  stack_t without{};
  {
    const SegvAction action(0);
    std::thread([&] {
      lib_.LogFunctionTrace("first", nullptr);
      without = CurrentAlternateStack();
    }).join();
  }
  EXPECT_NE(without.ss_flags & SS_DISABLE, 0) << "a stack without an action that runs on one";

  std::vector<char> own(32 * 1024);
  stack_t kept{};
  {
    const SegvAction action(SA_ONSTACK);
    std::thread([&] {
      stack_t mine{};
      mine.ss_sp = own.data();
      mine.ss_size = own.size();
      sigaltstack(&mine, nullptr);
      lib_.LogFunctionTrace("first", nullptr);
      kept = CurrentAlternateStack();
      mine.ss_flags = SS_DISABLE;
      sigaltstack(&mine, nullptr);
    }).join();
  }
  EXPECT_EQ(kept.ss_sp, own.data()) << "the thread's own stack was replaced";
}

// The stack of a thread still running when the library is unloaded stays
// mapped: the thread still has it as its alternate stack.
TEST_F(ThreadsTest, ACrashStackOutlivesTheLibraryWhileItsThreadRuns) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer gives every thread an alternate stack of its own";
  const SegvAction action(SA_ONSTACK);
  std::atomic<int> stage{0};
  bool mappedAfterUnload = false;
  bool handledOnIt = false;
  std::thread worker([&] {
    lib_.LogFunctionTrace("worker", nullptr);
    const stack_t given = CurrentAlternateStack();
    stage.store(1);
    while (stage.load() != 2) std::this_thread::yield();
    mappedAfterUnload = (given.ss_flags & SS_DISABLE) == 0 && Mapped(given.ss_sp) && GuardPageBelow(given.ss_sp);
    static std::atomic<bool> onStack{false};
    struct sigaction onIt {};
    struct sigaction previous {};
    onIt.sa_handler = [](int) { onStack.store((CurrentAlternateStack().ss_flags & SS_ONSTACK) != 0); };
    onIt.sa_flags = SA_ONSTACK;
    sigaction(SIGUSR2, &onIt, &previous);
    pthread_kill(pthread_self(), SIGUSR2);
    sigaction(SIGUSR2, &previous, nullptr);
    handledOnIt = onStack.load();
  });
  while (stage.load() != 1) std::this_thread::yield();
  lib_.Unload();
  stage.store(2);
  worker.join();
  lib_.Load();
  EXPECT_TRUE(mappedAfterUnload);
  EXPECT_TRUE(handledOnIt);
}

// A signal handler on a 16 KiB alternate stack writes the log of a thread
// while eight others hold full rings of the longest lines.
Library* handlerLibrary;

void LogFromHandler(int) { handlerLibrary->Errr("from the handler"); }

TEST_F(ThreadsTest, ALogFromASignalHandlerFitsASmallStack) {
  const std::string longName(300, 'n');
  std::atomic<int> filled{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> others;
  for (int t = 0; t < 8; ++t) {
    others.emplace_back([&] {
      for (int i = 0; i < 64; ++i) lib_.LogFunctionTrace(longName.c_str(), nullptr);
      filled.fetch_add(1);
      while (!stop.load()) std::this_thread::yield();
    });
  }
  while (filled.load() < 8) std::this_thread::yield();

  handlerLibrary = &lib_;
  std::thread([&] {
    std::vector<char> stack(16384);
    stack_t alternate{};
    alternate.ss_sp = stack.data();
    alternate.ss_size = stack.size();
    ASSERT_EQ(sigaltstack(&alternate, nullptr), 0);
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = LogFromHandler;
    action.sa_flags = SA_ONSTACK;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    lib_.LogFunctionTrace("interrupted", nullptr);
    pthread_kill(pthread_self(), SIGUSR1);
    sigaction(SIGUSR1, &previous, nullptr);
    alternate.ss_flags = SS_DISABLE;
    sigaltstack(&alternate, nullptr);
  }).join();
  stop.store(true);
  for (std::thread& thread : others) thread.join();

  const ParsedLog log = Parse(ReadFile(LogName(1)));
  ASSERT_TRUE(log.whole);
  EXPECT_EQ(log.own, std::vector<std::string>{"interrupted"});
  ASSERT_EQ(log.others.size(), 8u);
  for (const auto& other : log.others) {
    EXPECT_EQ(other.second, std::vector<std::string>(64, longName.substr(0, 255)));
  }
}

// Runs the crash worker host with an argument (or none); returns its pid.
pid_t RunCrashWorkerHost(const char* argument) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(30);
    // Under AddressSanitizer the host's crash goes to its handler, not ASan's.
    setenv("ASAN_OPTIONS", "handle_segv=0:detect_leaks=0:use_sigaltstack=0", 1);
    execl(OTRACE_CRASH_WORKER_HOST, OTRACE_CRASH_WORKER_HOST, argument, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;
  return child;
}

// The crash handler over libotrace_mt: a worker's crash log leads with the
// worker's own breadcrumbs, and the waiting main thread's follow under its
// id (the process id, for the main thread).
TEST_F(ThreadsTest, ACrashInAWorkerLeadsWithTheWorkersBreadcrumbs) {
  const pid_t child = RunCrashWorkerHost(nullptr);
  ASSERT_GT(child, 0);

  const std::string text = ReadFile(LogName(1));
  ASSERT_EQ(text.rfind("Error:Crash: SIGSEGV", 0), 0u) << text;
  const ParsedLog log = Parse(text);
  ASSERT_TRUE(log.whole) << text;
  EXPECT_EQ(log.own, (std::vector<std::string>{"worker_second", "worker_first"})) << text;
  EXPECT_EQ(log.order, std::vector<long>{static_cast<long>(child)}) << text;
  EXPECT_EQ(log.others.at(child), std::vector<std::string>{"main_waits"});
}

// A worker that never set up the crash handler overflows its stack: its
// first breadcrumb gave it a crash stack, so the handler still writes the
// log, names the overflow and leads with the worker's breadcrumbs.
TEST_F(ThreadsTest, AStackOverflowInAWorkerThatNeverSetUpTheHandlerIsLogged) {
  if (kThreadSanitizer) GTEST_SKIP() << "the crash must reach the handler, not a sanitizer's report";
  const pid_t child = RunCrashWorkerHost("overflow");
  ASSERT_GT(child, 0);
  const std::string text = ReadFile(LogName(1));
  ASSERT_EQ(text.rfind("Error:Crash: SIGSEGV (stack overflow)", 0), 0u) << text;
  const ParsedLog log = Parse(text);
  ASSERT_TRUE(log.whole) << text;
  EXPECT_EQ(log.own, (std::vector<std::string>{"worker_second", "worker_first"})) << text;
}

}  // namespace
}  // namespace otrace_test
