// libotrace_mt with threads, POSIX only: a forked child lists no parent
// thread, a log from a signal handler fits a 16 KiB stack, and a worker's
// crash log leads with the worker's breadcrumbs.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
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

// The crash handler over libotrace_mt: a worker's crash log leads with the
// worker's own breadcrumbs, and the waiting main thread's follow under its
// id (the process id, for the main thread).
TEST_F(ThreadsTest, ACrashInAWorkerLeadsWithTheWorkersBreadcrumbs) {
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(30);
    // Under AddressSanitizer the host's crash goes to its handler, not ASan's.
    setenv("ASAN_OPTIONS", "handle_segv=0:detect_leaks=0", 1);
    execl(OTRACE_CRASH_WORKER_HOST, OTRACE_CRASH_WORKER_HOST, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  const std::string text = ReadFile(LogName(1));
  ASSERT_EQ(text.rfind("Error:Crash: SIGSEGV", 0), 0u) << text;
  const ParsedLog log = Parse(text);
  ASSERT_TRUE(log.whole) << text;
  EXPECT_EQ(log.own, (std::vector<std::string>{"worker_second", "worker_first"})) << text;
  EXPECT_EQ(log.order, std::vector<long>{static_cast<long>(child)}) << text;
  EXPECT_EQ(log.others.at(child), std::vector<std::string>{"main_waits"});
}

}  // namespace
}  // namespace otrace_test
