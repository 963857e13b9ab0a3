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
// Registers the peer rows when the peer library is built in; returns a line
// saying which peer runs, or why none does.
std::string RegisterPeerBenchmarks();

}  // namespace otrace_bench

#endif  // OTRACE_BENCH_BENCH_H
