// Installing the crash handler changes nothing on the hot paths: each
// iteration times a batch of calls with the handler installed and the same
// batch without it, in turn first, and a row reports the median ratio of
// the two (installed over not installed). The handler sets signal actions
// and an alternate stack; libotrace's code is the same either way, so the
// ratio should stay at 1 within the noise.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "otrace.h"
#include "otrace_crash.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 1000;
constexpr char kName[] = "render_frame";

template <typename Work>
void RunInstalledAgainstNot(benchmark::State& state, Work work) {
  std::vector<double> ratios;
  bool installedFirst = true;
  for (auto _ : state) {
    double installedNs = 0.0;
    double plainNs = 0.0;
    for (int side = 0; side < 2; ++side) {
      const bool installed = (side == 0) == installedFirst;
      state.PauseTiming();
      if (installed) {
        (void)OInstallCrashHandler();
      } else {
        ORemoveCrashHandler();
      }
      state.ResumeTiming();
      const Clock::time_point start = Clock::now();
      work();
      const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      (installed ? installedNs : plainNs) = ns;
    }
    if (plainNs > 0.0) ratios.push_back(installedNs / plainNs);
    installedFirst = !installedFirst;
  }
  ORemoveCrashHandler();
  if (ratios.empty()) return;
  const auto middle = ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2);
  std::nth_element(ratios.begin(), middle, ratios.end());
  state.counters["ratio"] = *middle;
}

void Breadcrumb(benchmark::State& state) {
  const char* name = kName;
  RunInstalledAgainstNot(state, [&] {
    for (int i = 0; i < kBatch; ++i) {
      benchmark::DoNotOptimize(name);
      OLogFunctionTrace(name, nullptr);
    }
  });
}

void ClockRead(benchmark::State& state) {
  RunInstalledAgainstNot(state, [] {
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(OStartFunctionTimer());
  });
}

void InLimitCheck(benchmark::State& state) {
  const char* name = kName;
  RunInstalledAgainstNot(state, [&] {
    for (int i = 0; i < kBatch; ++i) {
      benchmark::DoNotOptimize(name);
      OLogFunctionTraceMaxTime(name, OStartFunctionTimer(), 1e9);
    }
  });
}

BENCHMARK(Breadcrumb)->Name("crash_handler/breadcrumb");
BENCHMARK(ClockRead)->Name("crash_handler/clock_read");
BENCHMARK(InLimitCheck)->Name("crash_handler/in_limit_check");

}  // namespace

BENCHMARK_MAIN();
