// Pieces shared by the benchmark's translation units.
#ifndef OTRACE_BENCH_BENCH_H
#define OTRACE_BENCH_BENCH_H

#include <string>

namespace otrace_bench {

// The breadcrumb every hot-path benchmark records, and a 20-character text.
inline constexpr char kName[] = "render_frame";
inline constexpr char kText[] = " frame=000123 ok=yes";

void RegisterHotPathBenchmarks();
void RegisterFileBenchmarks();
void RegisterPairedBenchmarks();
// Registers the rows against 1.0.0 when it could be built and loaded;
// returns a line saying which copy runs, or why the rows are skipped.
std::string RegisterReleasedBenchmarks();

// The call-heavy host's argument: fib(30) makes 2,692,537 calls.
inline constexpr int kFibN = 30;
void RegisterFibBenchmarks();
// Registers libotrace_mt's rows beside libotrace's; returns a line saying
// which copy runs, or why the rows are skipped.
std::string RegisterThreadBenchmarks();
// Registers the peer rows when the peer library is built in; returns a line
// saying which peer runs, or why none does.
std::string RegisterPeerBenchmarks();

}  // namespace otrace_bench

#endif  // OTRACE_BENCH_BENCH_H
