// libotrace_mt beside libotrace, in one run: the breadcrumb of each, paired;
// two threads recording into libotrace_mt at once against one alone; and an
// error log written while eight other threads hold full rings, per line,
// against libotrace's single-thread log. libotrace_mt is loaded with dlopen
// and kept out of the global scope, so both copies run under the same names.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "otrace.h"
#include "pairs.h"

namespace otrace_bench {

namespace {

struct MtLibrary {
  decltype(&OLogFunctionTrace) trace = nullptr;
  decltype(&OErrr) errr = nullptr;
  decltype(&OClearErrorLog) clear = nullptr;
  std::string note;
};

const MtLibrary& LoadMt() {
  static const MtLibrary library = [] {
    MtLibrary loaded;
    void* handle = dlopen(OTRACE_MT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      loaded.note = std::string("skipped: cannot load " OTRACE_MT_LIBRARY ": ") + dlerror();
      return loaded;
    }
    loaded.trace = reinterpret_cast<decltype(loaded.trace)>(dlsym(handle, "OLogFunctionTrace"));
    loaded.errr = reinterpret_cast<decltype(loaded.errr)>(dlsym(handle, "OErrr"));
    loaded.clear = reinterpret_cast<decltype(loaded.clear)>(dlsym(handle, "OClearErrorLog"));
    loaded.note = "libotrace_mt from " OTRACE_MT_LIBRARY;
    return loaded;
  }();
  return library;
}

constexpr int kBatch = 1000;         // breadcrumbs per timed side of a pair
constexpr int kThreadBatch = 20000;  // breadcrumbs per thread per timed round

// The name starts 5 bytes into a 16-byte block, as in the rows against 1.0.0.
alignas(64) char nameStorage[64];
const char* Name() {
  std::strcpy(nameStorage + 5, kName);
  return nameStorage + 5;
}

// The loop both sides of a pair run: one copy, called through the entry
// point's address, so that the two sides differ in nothing but the library.
// Inlined into each side, every side had a loop of its own at an address of
// its own, and the call through &OLogFunctionTrace became a direct call
// through the PLT. A loop that does nothing but call a breadcrumb settles
// at 6, 7 or 8 cycles a call on the machine of docs/performance.md by
// where its code lies (an empty function takes 6), so two such loops read
// 0.88 to 1.33 apart with the same two libraries.
__attribute__((noinline)) void Calls(decltype(&OLogFunctionTrace) trace, const char* name, int count) {
  benchmark::DoNotOptimize(trace);
  for (int i = 0; i < count; ++i) {
    benchmark::DoNotOptimize(name);
    trace(name, nullptr);
  }
}

void Breadcrumb(benchmark::State& state, decltype(&OLogFunctionTrace) trace) {
  const char* name = Name();
  for (auto _ : state) {
    benchmark::DoNotOptimize(name);
    trace(name, nullptr);
  }
}

// libotrace_mt's breadcrumb over libotrace's.
void PairedBreadcrumb(benchmark::State& state) {
  const MtLibrary& mt = LoadMt();
  const char* name = Name();
  RunPairs(
      state, NoSetUp, [&] { Calls(mt.trace, name, kBatch); }, [&] { Calls(&OLogFunctionTrace, name, kBatch); });
}

// Two threads recording at once. Each round times this thread alone, then
// with a second thread recording the same number of breadcrumbs at the same
// time; "kept" is the median share of its solo rate the thread keeps.
void TwoThreads(benchmark::State& state) {
  const MtLibrary& mt = LoadMt();
  const char* name = Name();
  std::atomic<int> round{0};
  std::atomic<int> finished{0};
  std::atomic<bool> stop{false};
  std::thread other([&] {
    static char otherName[64];
    std::strcpy(otherName + 5, kName);
    int seen = 0;
    while (!stop.load(std::memory_order_acquire)) {
      if (round.load(std::memory_order_acquire) == seen) continue;
      ++seen;
      Calls(mt.trace, otherName + 5, kThreadBatch);
      finished.fetch_add(1, std::memory_order_release);
    }
  });
  std::vector<double> kept;
  Calls(mt.trace, name, 1);
  for (auto _ : state) {
    const double alone = TimeNs([&] { Calls(mt.trace, name, kThreadBatch); });
    const int before = finished.load(std::memory_order_acquire);
    round.fetch_add(1, std::memory_order_release);
    const double together = TimeNs([&] { Calls(mt.trace, name, kThreadBatch); });
    while (finished.load(std::memory_order_acquire) == before) {
    }
    kept.push_back(alone / together);
  }
  stop.store(true, std::memory_order_release);
  other.join();
  state.counters["kept"] = Median(kept);
}

// Deletes every file of the log folder, so that neither library's log
// folder grows and both keep their numbering.
void EmptyLogFolder() {
  DIR* folder = opendir("errorlogs");
  if (folder == nullptr) return;
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] != '.') (void)unlinkat(dirfd(folder), entry->d_name, 0);
  }
  closedir(folder);
}

// libotrace_mt's log from a thread with 64 breadcrumbs while eight other
// live threads hold 64 each, per line written, over libotrace's log of 64
// breadcrumbs per line written.
constexpr int kOthers = 8;
constexpr double kSingleLines = 3 + 64;                       // "Error:...", "", "Function trace:", 64
constexpr double kMtLines = kSingleLines + kOthers * (2 + 64);  // each section: "", its heading, 64

void PairedErrorLogWithThreads(benchmark::State& state) {
  const MtLibrary& mt = LoadMt();
  std::vector<std::string> names;
  for (int i = 0; i < 64; ++i) names.push_back("render_step_" + std::to_string(i));
  std::atomic<int> filled{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> others;
  for (int t = 0; t < kOthers; ++t) {
    others.emplace_back([&] {
      for (const std::string& name : names) mt.trace(name.c_str(), nullptr);
      filled.fetch_add(1);
      while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  while (filled.load() < kOthers) std::this_thread::yield();
  OClearErrorLog();
  mt.clear();
  OErrr("%s", "warm up");
  mt.errr("%s", "warm up");
  std::vector<double> ratios;
  const auto fill = [&](bool runMt) {
    EmptyLogFolder();
    for (const std::string& name : names) (runMt ? mt.trace : &OLogFunctionTrace)(name.c_str(), nullptr);
  };
  ForEachPair(
      state, fill, [&] { mt.errr("render failed: %d", 42); }, [] { OErrr("render failed: %d", 42); },
      [&](double mtNs, double singleNs) { ratios.push_back((mtNs / kMtLines) / (singleNs / kSingleLines)); });
  stop.store(true);
  for (std::thread& thread : others) thread.join();
  EmptyLogFolder();
  state.counters["ratio"] = Median(ratios);
}

}  // namespace

std::string RegisterThreadBenchmarks() {
  const MtLibrary& mt = LoadMt();
  if (mt.trace == nullptr || mt.errr == nullptr || mt.clear == nullptr) return mt.note;
  benchmark::RegisterBenchmark("mt/breadcrumb/otrace", Breadcrumb, &OLogFunctionTrace);
  benchmark::RegisterBenchmark("mt/breadcrumb/otrace_mt", Breadcrumb, mt.trace);
  benchmark::RegisterBenchmark("paired/mt/breadcrumb", PairedBreadcrumb);
  benchmark::RegisterBenchmark("mt/two_threads", TwoThreads)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("paired/mt/error_log_8_threads", PairedErrorLogWithThreads)
      ->Unit(benchmark::kMicrosecond);
  return mt.note;
}

}  // namespace otrace_bench
