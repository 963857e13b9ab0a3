// fib(30), 2,692,537 calls: plain, with a call per call to a function that
// does nothing (the floor: what any breadcrumb costs the host before it does
// anything), and with one breadcrumb per call from this build and from
// 1.0.0. Every breadcrumb goes through a function's address. The paired row
// runs all four back to back in every iteration, each first in turn, and
// takes the medians of the overheads and of the shares. The spdlog peer's
// fib is in peer_spdlog.cpp.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench.h"
#include "fib.h"
#include "pairs.h"
#include "released.h"

namespace otrace_bench {

namespace {

// The argument is read from a volatile so that no side can be computed
// ahead of time.
double TimeFib(TraceFunction trace) {
  volatile int argument = kFibN;
  const int n = argument;
  return TimeNs([&] { benchmark::DoNotOptimize(trace != nullptr ? fib_traced(trace, n) : fib_plain(n)); });
}

void Fib(benchmark::State& state, TraceFunction trace) {
  for (auto _ : state) benchmark::DoNotOptimize(TimeFib(trace));
}

void FibPaired(benchmark::State& state, TwoCopies copies) {
  enum { kPlain, kFloor, kCurrent, kReleased, kSides };
  const TraceFunction sides[kSides] = {nullptr, fib_no_breadcrumb, copies.current, copies.released};
  std::vector<double> overhead[kSides];
  std::vector<double> share;
  std::vector<double> shareBeyondCall;
  int first = 0;
  for (auto _ : state) {
    double ns[kSides] = {};
    for (int i = 0; i < kSides; ++i) {
      const int side = (first + i) % kSides;
      ns[side] = TimeFib(sides[side]);
    }
    first = (first + 1) % kSides;
    for (int side = kFloor; side < kSides; ++side) overhead[side].push_back(ns[side] / ns[kPlain] - 1.0);
    if (ns[kReleased] > ns[kPlain]) share.push_back((ns[kCurrent] - ns[kPlain]) / (ns[kReleased] - ns[kPlain]));
    if (ns[kReleased] > ns[kFloor]) {
      shareBeyondCall.push_back((ns[kCurrent] - ns[kFloor]) / (ns[kReleased] - ns[kFloor]));
    }
  }
  state.counters["floor"] = Median(overhead[kFloor]);
  state.counters["current"] = Median(overhead[kCurrent]);
  state.counters["released"] = Median(overhead[kReleased]);
  state.counters["share"] = Median(share);
  state.counters["beyond_call"] = Median(shareBeyondCall);
}

}  // namespace

void RegisterFibBenchmarks() {
  const TwoCopies& copies = LoadTwoCopies();
  benchmark::RegisterBenchmark("fib30/plain", Fib, nullptr)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("fib30/no_breadcrumb", Fib, fib_no_breadcrumb)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("fib30/otrace", Fib, copies.current)->Unit(benchmark::kMillisecond);
  if (!copies.ok()) return;
  benchmark::RegisterBenchmark("fib30/otrace_1.0.0", Fib, copies.released)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("paired/fib30", FibPaired, copies)->Unit(benchmark::kMillisecond);
}

}  // namespace otrace_bench
