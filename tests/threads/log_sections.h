// What the thread tests on every platform share: an error log split into
// its sections, and workers that keep recording while a log is written.
#ifndef OTRACE_TESTS_LOG_SECTIONS_H
#define OTRACE_TESTS_LOG_SECTIONS_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace otrace_test {

// The sanitizer the tests run under, if any, for the checks it changes.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif
inline constexpr bool kSanitizer = kAddressSanitizer || kThreadSanitizer;

// The calling thread's id as the library heads its section with, and the
// process's resident memory in KiB (-1 when unknown): per platform.
long ThreadId();
long ResidentKilobytes();

inline std::vector<std::string> Lines(const std::string& text) {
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

// The id of a line "Function trace of thread <id>:", or -1 for any other.
inline long HeadingId(const std::string& line) {
  const std::string kStart = "Function trace of thread ";
  if (line.rfind(kStart, 0) != 0 || line.size() < kStart.size() + 2 || line.back() != ':') return -1;
  const std::string digits = line.substr(kStart.size(), line.size() - kStart.size() - 1);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stol(digits);
}

inline ParsedLog Parse(const std::string& text) {
  ParsedLog log;
  const std::string kHead = "\n\nFunction trace:\n";
  const std::size_t head = text.find(kHead);
  if (text.rfind("Error:", 0) != 0 || head == std::string::npos || text.empty() || text.back() != '\n') return log;
  log.message = text.substr(6, head - 6);
  std::vector<std::string>* section = &log.own;
  const std::vector<std::string> lines = Lines(text.substr(head + kHead.size()));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty()) {
      const long id = i + 1 < lines.size() ? HeadingId(lines[i + 1]) : -1;
      if (id < 0) return log;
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

// Threads that each record "<prefix><t>" and then hold their rings, parked
// until released; their ids in order.
class Holders {
 public:
  Holders(Library& lib, int count, const char* prefix) {
    ids_.resize(static_cast<std::size_t>(count));
    for (int t = 0; t < count; ++t) {
      threads_.emplace_back([&, t, prefix] {
        ids_[static_cast<std::size_t>(t)] = ThreadId();
        const std::string name = prefix + std::to_string(t);
        lib.LogFunctionTrace(name.c_str(), nullptr);
        recorded_.fetch_add(1);
        while (!release_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
    }
    while (recorded_.load() < count) std::this_thread::yield();
  }
  ~Holders() { Release(); }
  long Id(int t) const { return ids_[static_cast<std::size_t>(t)]; }
  void Release() {
    release_.store(true);
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  std::vector<long> ids_;
  std::atomic<int> recorded_{0};
  std::atomic<bool> release_{false};
  std::vector<std::thread> threads_;
};

// Lines of a worker's section: whole, its own, newest first, without gaps.
inline void ExpectWorkerSection(const std::vector<std::string>& lines, int worker) {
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

}  // namespace otrace_test

#endif  // OTRACE_TESTS_LOG_SECTIONS_H
