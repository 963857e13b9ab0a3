// libotrace_mt with threads, on every platform: each thread's breadcrumbs
// are its own, an error log leads with the caller's and lists the others'
// under their thread ids while they keep recording, concurrent logs never
// share a number, rings are reused as threads come and go, and nothing keeps
// the library loaded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_sections.h"

namespace otrace_test {

namespace {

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

// The readers against a writer at full speed: one thread records numbered
// lines of varied length as fast as it can while this one writes logs for
// a second and a half, and every line of the writer's section in every log
// must be whole, with the numbers running on without a gap. A reader that
// let a line through while the writer was writing over it, or one whose
// check comes before its copy, shows here within that time.
TEST_F(ThreadsTest, EveryLineReadWhileTheThreadRecordsAtFullSpeedIsWhole) {
  Recorders writer(lib_, 1);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  int logs = 0;
  long lines = 0;
  while (std::chrono::steady_clock::now() < end && !HasFailure()) {
    lib_.Errr("log %d", ++logs);
    const std::string text = ReadFile(LogName(logs));
    RemoveFile(LogName(logs));
    const ParsedLog log = Parse(text);
    ASSERT_TRUE(log.whole) << text;
    const auto section = log.others.find(writer.Id(0));
    if (section == log.others.end()) continue;
    ExpectWorkerSection(section->second, 0);
    lines += static_cast<long>(section->second.size());
  }
  writer.Stop();
  std::cout << "[ stress   ] " << logs << " logs, " << lines << " lines of the writer's checked\n";
  EXPECT_GT(lines, 0);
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

// There is no thread limit: 300 threads that record at once each have
// their own trace, and every one of them is in a log's sections.
TEST_F(ThreadsTest, ThreeHundredThreadsEachKeepTheirOwnTrace) {
  constexpr int kThreads = 300;
  Holders holders(lib_, kThreads, "thread_");
  lib_.LogFunctionTrace("main", nullptr);
  lib_.Errr("all alive");
  holders.Release();

  const ParsedLog log = Parse(ReadFile(LogName(1)));
  ASSERT_TRUE(log.whole);
  EXPECT_EQ(log.own, std::vector<std::string>{"main"});
  EXPECT_EQ(log.others.size(), static_cast<std::size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t) {
    const auto section = log.others.find(holders.Id(t));
    ASSERT_NE(section, log.others.end()) << "thread " << t << " has no section";
    EXPECT_EQ(section->second, std::vector<std::string>{"thread_" + std::to_string(t)});
  }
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
  // AddressSanitizer keeps freed memory (the threads' own) in quarantine.
  if (!kAddressSanitizer) {
    EXPECT_LT(after - before, 4096) << "resident memory grew from " << before << " to " << after << " KiB";
  }

  std::thread([&] {
    lib_.LogFunctionTrace("late", nullptr);
    lib_.Errr("after the churn");
  }).join();
  EXPECT_EQ(ReadFile(LogName(1)), ExpectedLog("after the churn", {"late"}));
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

}  // namespace
}  // namespace otrace_test
