// Breadcrumb, clock read and in-limit check, each beside its floor.
#include <benchmark/benchmark.h>

#include "bench.h"
#include "floors.h"
#include "otrace.h"

namespace otrace_bench {

namespace {

// Far beyond any run, so every check stays in the limit.
constexpr double kLimitSeconds = 1e9;
constexpr long long kLimitNs = 1000000000LL * 1000000000LL;

FloorRing floorRing;

// The pointers go through DoNotOptimize so that neither side can fold the
// literal's length at compile time: a real caller's text is not known.
void BreadcrumbOtrace(benchmark::State& state) {
  const char* name = kName;
  for (auto _ : state) {
    benchmark::DoNotOptimize(name);
    OLogFunctionTrace(name, nullptr);
  }
}

void BreadcrumbFloor(benchmark::State& state) {
  const char* name = kName;
  for (auto _ : state) {
    benchmark::DoNotOptimize(name);
    floorRing.Record(name, nullptr);
    benchmark::ClobberMemory();
  }
}

void BreadcrumbTextOtrace(benchmark::State& state) {
  const char* name = kName;
  const char* text = kText;
  for (auto _ : state) {
    benchmark::DoNotOptimize(name);
    benchmark::DoNotOptimize(text);
    OLogFunctionTrace(name, text);
  }
}

void BreadcrumbTextFloor(benchmark::State& state) {
  const char* name = kName;
  const char* text = kText;
  for (auto _ : state) {
    benchmark::DoNotOptimize(name);
    benchmark::DoNotOptimize(text);
    floorRing.Record(name, text);
    benchmark::ClobberMemory();
  }
}

void ClockOtrace(benchmark::State& state) {
  for (auto _ : state) {
    double now = OStartFunctionTimer();
    benchmark::DoNotOptimize(now);
  }
}

void ClockFloor(benchmark::State& state) {
  for (auto _ : state) {
    timespec now = ReadMonotonic();
    benchmark::DoNotOptimize(now);
  }
}

// A timed function's two calls: the start read and the end check.
void InLimitOtrace(benchmark::State& state) {
  const char* name = kName;
  for (auto _ : state) {
    benchmark::DoNotOptimize(name);
    const double start = OStartFunctionTimer();
    OLogFunctionTraceMaxTime(name, start, kLimitSeconds);
  }
}

void InLimitFloor(benchmark::State& state) {
  const char* name = kName;
  for (auto _ : state) {
    benchmark::DoNotOptimize(name);
    FloorTimedEnd(floorRing, name, kLimitNs);
    benchmark::ClobberMemory();
  }
}

}  // namespace

void RegisterHotPathBenchmarks() {
  benchmark::RegisterBenchmark("breadcrumb/otrace", BreadcrumbOtrace);
  benchmark::RegisterBenchmark("breadcrumb/floor", BreadcrumbFloor);
  benchmark::RegisterBenchmark("breadcrumb_text20/otrace", BreadcrumbTextOtrace);
  benchmark::RegisterBenchmark("breadcrumb_text20/floor", BreadcrumbTextFloor);
  benchmark::RegisterBenchmark("clock_read/otrace", ClockOtrace);
  benchmark::RegisterBenchmark("clock_read/floor", ClockFloor);
  benchmark::RegisterBenchmark("in_limit_check/otrace", InLimitOtrace);
  benchmark::RegisterBenchmark("in_limit_check/floor", InLimitFloor);
}

}  // namespace otrace_bench
