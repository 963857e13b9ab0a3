// Installing the crash handler changes nothing on the hot paths: each
// iteration times a batch of calls with the handler installed and the same
// batch without it, in turn first, and a row reports the median ratio of
// the two (installed over not installed). The handler sets signal actions
// and an alternate stack; libotrace's code is the same either way, so the
// ratio should stay at 1 within the noise.
#include <benchmark/benchmark.h>

#include "otrace.h"
#include "otrace_crash.h"
#include "pairs.h"

namespace {

constexpr int kBatch = 1000;
constexpr char kName[] = "render_frame";

template <typename Work>
void RunInstalledAgainstNot(benchmark::State& state, Work work) {
  otrace_bench::RunPairs(
      state,
      [](bool installed) {
        if (installed) {
          (void)OInstallCrashHandler();
        } else {
          ORemoveCrashHandler();
        }
      },
      work, work);
  ORemoveCrashHandler();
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
