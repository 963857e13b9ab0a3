#include "ratio_reporter.h"

#include <cstdio>
#include <ostream>

namespace otrace_bench {

namespace {

double NanosecondsPer(benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kNanosecond: return 1.0;
    case benchmark::kMicrosecond: return 1e3;
    case benchmark::kMillisecond: return 1e6;
    case benchmark::kSecond: return 1e9;
  }
  return 1.0;
}

// A library row over its floor; the library should not exceed target times
// the floor.
struct Pair {
  const char* job;
  const char* library;
  const char* floor;
  double target;
};

constexpr Pair kPairs[] = {
    {"breadcrumb", "breadcrumb/otrace", "breadcrumb/floor", 1.10},
    {"breadcrumb, 20-char text", "breadcrumb_text20/otrace", "breadcrumb_text20/floor", 1.10},
    {"clock read", "clock_read/otrace", "clock_read/floor", 1.05},
    {"in-limit check", "in_limit_check/otrace", "in_limit_check/floor", 1.10},
    {"error log, 64 entries", "error_log/otrace/entries:64", "error_log/floor/entries:64", 1.15},
    {"clearing, 32 logs", "clearing/otrace/files:32", "clearing/floor/files:32", 1.20},
};

// The peer should be at least factor times slower than the library.
struct Peer {
  const char* job;
  const char* library;
  const char* peer;
  double factor;
};

constexpr Peer kPeers[] = {
    {"breadcrumb", "breadcrumb/otrace", "breadcrumb/spdlog_backtrace", 10.0},
    {"breadcrumb, 20-char text", "breadcrumb_text20/otrace", "breadcrumb_text20/spdlog_backtrace", 10.0},
};

}  // namespace

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    if (run.error_occurred) continue;
    const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
    if (!median && !single) continue;
    medians_[run.run_name.str()] = run.GetAdjustedCPUTime() * NanosecondsPer(run.time_unit);
  }
}

void RatioReporter::Finalize() {
  ConsoleReporter::Finalize();
  std::ostream& out = GetOutputStream();
  char line[256];
  out << "\nMedian CPU time per call, library against the floor of its job:\n";
  std::snprintf(line, sizeof line, "%-26s %12s %12s %7s %7s  %s\n", "job", "otrace ns", "floor ns",
                "ratio", "target", "");
  out << line;
  for (const Pair& pair : kPairs) {
    const auto library = medians_.find(pair.library);
    const auto floor = medians_.find(pair.floor);
    if (library == medians_.end() || floor == medians_.end()) continue;
    const double ratio = library->second / floor->second;
    std::snprintf(line, sizeof line, "%-26s %12.1f %12.1f %7.3f %7.2f  %s\n", pair.job,
                  library->second, floor->second, ratio, pair.target,
                  ratio <= pair.target ? "met" : "NOT MET");
    out << line;
  }
  out << "\nPeer: " << peerNote_ << "\n";
  for (const Peer& peer : kPeers) {
    const auto library = medians_.find(peer.library);
    const auto other = medians_.find(peer.peer);
    if (library == medians_.end() || other == medians_.end()) continue;
    const double factor = other->second / library->second;
    std::snprintf(line, sizeof line, "%-26s %12.1f %12.1f %7.1fx faster (target %.0fx)  %s\n", peer.job,
                  library->second, other->second, factor, peer.factor,
                  factor >= peer.factor ? "met" : "NOT MET");
    out << line;
  }
  out.flush();
}

}  // namespace otrace_bench
