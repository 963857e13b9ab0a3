// Paired timing: each iteration times two sides back to back (in turn
// first) and keeps the ratio of the two; a row reports the median of its
// ratios as the counter "ratio". On a shared machine the load changes over
// seconds, far slower than one pair, so both sides of a pair see the same
// machine and the ratio holds steady where separately timed medians drift
// apart.
#ifndef OTRACE_BENCH_PAIRS_H
#define OTRACE_BENCH_PAIRS_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace otrace_bench {

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

template <typename Work>
double TimeNs(Work work) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  work();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// Times the two sides of each pair back to back, in turn first, setUp
// running untimed before each (true before first), and hands record the
// pair's two times in nanoseconds, first's then second's.
template <typename SetUp, typename First, typename Second, typename Record>
void ForEachPair(benchmark::State& state, SetUp setUp, First first, Second second, Record record) {
  bool firstFirst = true;
  for (auto _ : state) {
    double firstNs = 0.0;
    double secondNs = 0.0;
    for (int side = 0; side < 2; ++side) {
      const bool runFirst = (side == 0) == firstFirst;
      setUp(runFirst);
      if (runFirst) {
        firstNs = TimeNs(first);
      } else {
        secondNs = TimeNs(second);
      }
    }
    record(firstNs, secondNs);
    firstFirst = !firstFirst;
  }
}

// The ratio of first over second, as the counter "ratio".
template <typename SetUp, typename First, typename Second>
void RunPairs(benchmark::State& state, SetUp setUp, First first, Second second) {
  std::vector<double> ratios;
  ForEachPair(state, setUp, first, second, [&](double firstNs, double secondNs) {
    if (secondNs > 0.0) ratios.push_back(firstNs / secondNs);
  });
  state.counters["ratio"] = Median(ratios);
}

inline void NoSetUp(bool) {}

}  // namespace otrace_bench

#endif  // OTRACE_BENCH_PAIRS_H
