// libotrace_mt with threads: each thread's breadcrumbs are its own, an error
// log leads with the caller's and lists the others' under their thread ids
// while they keep recording, concurrent logs never share a number, rings are
// reused as threads come and go, a forked child lists no parent thread, and
// nothing keeps the library loaded.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace otrace_test {
namespace {

long ThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A log split into its message, its own trace and the other threads'
// sections by thread id.
struct ParsedLog {
  bool whole = false;
  std::string message;
  std::vector<std::string> own;
  std::map<long, std::vector<std::string>> others;
  std::vector<long> order;  // the others' ids as they appear
};

ParsedLog Parse(const std::string& text) {
  ParsedLog log;
  const std::string kHead = "\n\nFunction trace:\n";
  const std::size_t head = text.find(kHead);
  if (text.rfind("Error:", 0) != 0 || head == std::string::npos || text.empty() || text.back() != '\n') return log;
  log.message = text.substr(6, head - 6);
  std::vector<std::string>* section = &log.own;
  const std::regex heading("Function trace of thread ([0-9]+):");
  const std::vector<std::string> lines = Lines(text.substr(head + kHead.size()));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty()) {
      std::smatch match;
      if (i + 1 >= lines.size() || !std::regex_match(lines[i + 1], match, heading)) return log;
      const long id = std::stol(match[1]);
      if (log.others.count(id) != 0) return log;
      log.order.push_back(id);
      section = &log.others[id];
      ++i;
      continue;
    }
    section->push_back(lines[i]);
  }
  for (const auto& other : log.others) {
    if (other.second.empty()) return log;
  }
  log.whole = true;
  return log;
}

// Workers that each record "worker<i>_<n>" and n % 90 x's, n counting up
// until stopped: as a name alone or cut in two as name and text, starting
// anywhere in a 16-byte block, so that every way of storing an entry runs.
class Recorders {
 public:
  Recorders(Library& lib, int count) : lib_(lib) {
    for (int i = 0; i < count; ++i) ids_.emplace_back(0);
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, i] {
        ids_[static_cast<std::size_t>(i)].store(ThreadId());
        alignas(16) char buffer[160];
        for (unsigned long n = 0; !stop_.load(std::memory_order_relaxed); ++n) {
          const std::string line = "worker" + std::to_string(i) + "_" + std::to_string(n) + std::string(n % 90, 'x');
          char* const name = buffer + n % 16;
          std::memcpy(name, line.c_str(), line.size() + 1);
          if (n % 3 == 0) {
            lib_.LogFunctionTrace(name, nullptr);
          } else {
            const std::string text = line.substr(line.size() / 2);
            name[line.size() / 2] = '\0';
            lib_.LogFunctionTrace(name, text.c_str());
          }
          if (n == 100) started_.fetch_add(1);
        }
      });
    }
    while (started_.load() < count) std::this_thread::yield();
  }
  ~Recorders() { Stop(); }
  void Stop() {
    stop_.store(true);
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  long Id(int i) const { return ids_[static_cast<std::size_t>(i)].load(); }

 private:
  Library& lib_;
  std::atomic<bool> stop_{false};
  std::atomic<int> started_{0};
  std::deque<std::atomic<long>> ids_;
  std::vector<std::thread> threads_;
};

// Lines of a worker's section: whole, its own, newest first, without gaps.
void ExpectWorkerSection(const std::vector<std::string>& lines, int worker) {
  const std::string prefix = "worker" + std::to_string(worker) + "_";
  ASSERT_FALSE(lines.empty());
  EXPECT_LE(lines.size(), 64u);
  unsigned long previous = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].rfind(prefix, 0), 0u) << lines[i];
    const std::size_t digits = lines[i].find_first_not_of("0123456789", prefix.size());
    ASSERT_NE(digits, prefix.size()) << lines[i];
    const unsigned long n = std::stoul(lines[i].substr(prefix.size()));
    EXPECT_EQ(lines[i], prefix + std::to_string(n) + std::string(n % 90, 'x'));
    if (i > 0) {
      EXPECT_EQ(n + 1, previous) << "line " << i;
    }
    previous = n;
  }
}

using ThreadsTest = OtraceTest;

TEST_F(ThreadsTest, OwnTraceFirstThenTheOthersWhileTheyRecord) {
  Recorders workers(lib_, 3);
  lib_.LogFunctionTrace("main_a", nullptr);
  lib_.LogFunctionTrace("main_b", " text");
  lib_.Errr("first %d", 1);
  lib_.Errr("second");
  workers.Stop();

  const ParsedLog first = Parse(ReadFile(LogName(1)));
  ASSERT_TRUE(first.whole) << ReadFile(LogName(1));
  EXPECT_EQ(first.message, "first 1");
  EXPECT_EQ(first.own, (std::vector<std::string>{"main_b text", "main_a"}));
  ASSERT_EQ(first.others.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(first.others.count(workers.Id(i)), 1u) << "worker " << i;
    ExpectWorkerSection(first.others.at(workers.Id(i)), i);
  }
  // The others' breadcrumbs stay in their rings; the caller's were drained.
  const ParsedLog second = Parse(ReadFile(LogName(2)));
  ASSERT_TRUE(second.whole);
  EXPECT_TRUE(second.own.empty());
  EXPECT_EQ(second.others.size(), 3u);
}

// A breadcrumb recorded by one thread and logged by another shows in the
// recording thread's own section.
TEST_F(ThreadsTest, ABreadcrumbStaysWithTheThreadThatRecordedIt) {
  lib_.LogFunctionTrace("recorded_by_main", nullptr);
  long worker = 0;
  std::thread([&] {
    worker = ThreadId();
    lib_.LogFunctionTrace("worker_own", nullptr);
    lib_.Errr("from the worker");
  }).join();
  lib_.Errr("from main");

  const ParsedLog fromWorker = Parse(ReadFile(LogName(1)));
  ASSERT_TRUE(fromWorker.whole);
  EXPECT_EQ(fromWorker.own, std::vector<std::string>{"worker_own"});
  ASSERT_EQ(fromWorker.order, std::vector<long>{ThreadId()});
  EXPECT_EQ(fromWorker.others.at(ThreadId()), std::vector<std::string>{"recorded_by_main"});
  // The worker has ended: its ring went back, and main's own trace is whole.
  EXPECT_EQ(ReadFile(LogName(2)), ExpectedLog("from main", {"recorded_by_main"}));
  EXPECT_NE(worker, ThreadId());
}

// Eight threads each record and log 150 times at once: every log is whole,
// numbered apart from all others, and holds its own thread's breadcrumb.
TEST_F(ThreadsTest, ConcurrentLogsAreWholeAndTheirOwn) {
  constexpr int kThreads = 8;
  constexpr int kLogs = 150;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      char name[32];
      for (int n = 0; n < kLogs; ++n) {
        std::snprintf(name, sizeof name, "t%d_%d", t, n);
        lib_.LogFunctionTrace(name, nullptr);
        lib_.Errr("t%d_%d", t, n);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::vector<std::string> files = ListFolder("errorlogs");
  ASSERT_EQ(files.size(), static_cast<std::size_t>(kThreads * kLogs));
  std::set<std::string> messages;
  for (int number = 1; number <= kThreads * kLogs; ++number) {
    const std::string text = ReadFile(LogName(number));
    const ParsedLog log = Parse(text);
    ASSERT_TRUE(log.whole) << LogName(number) << ":\n" << text;
    EXPECT_EQ(log.own, std::vector<std::string>{log.message}) << text;
    EXPECT_TRUE(messages.insert(log.message).second) << "two logs say " << log.message;
    for (const auto& other : log.others) {
      ASSERT_EQ(other.second.size(), 1u) << text;
      EXPECT_NE(other.second[0], log.message);
    }
  }
}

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

// Rings go back to the pool as threads end: 20,000 threads, each with
// breadcrumbs, leave the memory as it was, and a thread after them still
// has a ring of its own. OTRACE_TEST_THREADS sets a smaller number for
// slow builds (a sanitizer's); the pool holds far fewer rings either way.
int ChurnThreads() {
  const char* value = std::getenv("OTRACE_TEST_THREADS");
  return value != nullptr ? std::atoi(value) : 20000;
}

TEST_F(ThreadsTest, ThreadChurnReusesRings) {
  const int kTotal = ChurnThreads();
  constexpr int kAtOnce = 8;
  const auto batch = [&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < kAtOnce; ++i) {
      threads.emplace_back([&] {
        lib_.LogFunctionTrace("short", "-lived");
        lib_.LogFunctionTrace("again", nullptr);
      });
    }
    for (std::thread& thread : threads) thread.join();
  };
  for (int i = 0; i < 50; ++i) batch();  // the rings and the threads' stacks settle
  const long before = ResidentKilobytes();
  for (int done = 50 * kAtOnce; done < kTotal; done += kAtOnce) batch();
  const long after = ResidentKilobytes();
  EXPECT_LT(after - before, 4096) << "resident memory grew from " << before << " to " << after << " KiB";

  std::thread([&] {
    lib_.LogFunctionTrace("late", nullptr);
    lib_.Errr("after the churn");
  }).join();
  EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog("after the churn", {"late"}));
}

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

// A thread that recorded and is still alive when the library is unloaded
// ends later without calling into it: nothing stayed registered, the
// library is gone, and a reload starts empty.
TEST_F(ThreadsTest, UnloadWithLiveThreadsLeavesNothingBehind) {
  std::atomic<int> stage{0};
  std::thread worker([&] {
    lib_.LogFunctionTrace("worker", nullptr);
    stage.store(1);
    while (stage.load() != 2) std::this_thread::yield();
  });
  while (stage.load() != 1) std::this_thread::yield();
  lib_.LogFunctionTrace("main", nullptr);
  lib_.Unload();
  EXPECT_FALSE(LibraryIsMapped());
  stage.store(2);
  worker.join();

  lib_.Load();
  lib_.Errr("reloaded");
  EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog("reloaded", {}));
}

// The clock and the time-limit check from many threads at once: every
// thread sees the clock move forward only.
TEST_F(ThreadsTest, TheClockNeverGoesBackInAnyThread) {
  std::vector<std::thread> threads;
  std::atomic<int> backwards{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      double last = lib_.StartFunctionTimer();
      for (int i = 0; i < 20000; ++i) {
        const double now = lib_.StartFunctionTimer();
        if (now < last) backwards.fetch_add(1);
        last = now;
        lib_.LogFunctionTraceMaxTime("timed", now, 1e9);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_TRUE(ListFolder("errorlogs").empty());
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
