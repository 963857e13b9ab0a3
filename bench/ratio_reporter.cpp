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
// The paired row times both sides back to back and gives the steadier
// ratio; the verdict uses it.
struct Pair {
  const char* job;
  const char* library;
  const char* floor;
  const char* paired;
  double target;
};

constexpr Pair kPairs[] = {
    {"breadcrumb", "breadcrumb/otrace", "breadcrumb/floor", "paired/breadcrumb", 1.10},
    {"breadcrumb, 20-char text", "breadcrumb_text20/otrace", "breadcrumb_text20/floor", "paired/breadcrumb_text20",
     1.10},
    {"clock read", "clock_read/otrace", "clock_read/floor", "paired/clock_read", 1.05},
    {"in-limit check", "in_limit_check/otrace", "in_limit_check/floor", "paired/in_limit_check", 1.10},
    {"error log, 64 entries", "error_log/otrace/entries:64", "error_log/floor/entries:64", "paired/error_log_64",
     1.15},
    {"clearing, 32 logs", "clearing/otrace/files:32", "clearing/floor/files:32", "paired/clearing_32", 1.20},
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

// Richer breadcrumbs from the header, beside the plain breadcrumb: a cost to
// show, with no target.
struct Helper {
  const char* job;
  const char* library;
};

constexpr Helper kHelpers[] = {
    {"OTRACE_HERE()", "breadcrumb_here/otrace"},
    {"OLogFunctionTracef", "breadcrumb_formatted/otrace"},
};
constexpr char kPlainBreadcrumb[] = "breadcrumb/otrace";

}  // namespace

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    if (run.error_occurred) continue;
    const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
    if (!median && !single) continue;
    const std::string name = run.run_name.str();
    medians_[name] = run.GetAdjustedCPUTime() * NanosecondsPer(run.time_unit);
    const auto ratio = run.counters.find("ratio");
    if (ratio != run.counters.end()) pairedRatios_[name] = ratio->second.value;
  }
}

void RatioReporter::Finalize() {
  ConsoleReporter::Finalize();
  std::ostream& out = GetOutputStream();
  char line[256];
  out << "\nThe library against the floor of its job. Times are median CPU times per call;\n"
         "'of medians' divides them, 'paired' is the median ratio of back-to-back pairs\n"
         "and decides the verdict.\n";
  std::snprintf(line, sizeof line, "%-26s %11s %11s %10s %8s %7s\n", "job", "otrace ns", "floor ns",
                "of medians", "paired", "target");
  out << line;
  for (const Pair& pair : kPairs) {
    const auto library = medians_.find(pair.library);
    const auto floor = medians_.find(pair.floor);
    const auto paired = pairedRatios_.find(pair.paired);
    const bool haveTimes = library != medians_.end() && floor != medians_.end();
    if (!haveTimes && paired == pairedRatios_.end()) continue;
    const double ofMedians = haveTimes ? library->second / floor->second : 0.0;
    const double verdict = paired != pairedRatios_.end() ? paired->second : ofMedians;
    char times[64] = "          -           -          -";
    if (haveTimes) {
      std::snprintf(times, sizeof times, "%11.1f %11.1f %10.3f", library->second, floor->second, ofMedians);
    }
    char pairedText[16] = "       -";
    if (paired != pairedRatios_.end()) std::snprintf(pairedText, sizeof pairedText, "%8.3f", paired->second);
    std::snprintf(line, sizeof line, "%-26s %s %s %7.2f  %s\n", pair.job, times, pairedText, pair.target,
                  verdict <= pair.target ? "met" : "NOT MET");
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
  const auto plain = medians_.find(kPlainBreadcrumb);
  if (plain != medians_.end()) {
    out << "\nAgainst a plain breadcrumb (" << kPlainBreadcrumb << "):\n";
    for (const Helper& helper : kHelpers) {
      const auto library = medians_.find(helper.library);
      if (library == medians_.end()) continue;
      std::snprintf(line, sizeof line, "%-26s %11.1f %11.1f %7.2fx\n", helper.job, library->second, plain->second,
                    library->second / plain->second);
      out << line;
    }
  }
  out.flush();
}

}  // namespace otrace_bench
