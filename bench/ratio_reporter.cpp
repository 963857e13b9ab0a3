#include "ratio_reporter.h"

#include <cstdio>
#include <iterator>
#include <ostream>

namespace otrace_bench {

namespace {

// Factor that brings a time in the given unit to nanoseconds, the unit medians_ is kept in: 2.5 ms
// becomes 2.5 * 1e6 = 2500000.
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
  // Label printed in the first column; it plays no part in any lookup.
  const char* job;
  // Run name of the numerator, looked up in medians_.
  const char* library;
  // Run name of the denominator.
  const char* floor;
  // Run name whose "ratio" counter holds the back-to-back ratio.
  const char* paired;
  // Upper bound on the ratio, itself still accepted: 1.10 allows ten percent over.
  double target;
};

// A "-" in place of both run names marks a job judged by its paired row alone; its time columns
// then print as dashes.
constexpr Pair kPairs[] = {
    {"breadcrumb", "breadcrumb/otrace", "breadcrumb/floor", "paired/breadcrumb", 1.10},
    {"breadcrumb, 20-char text", "breadcrumb_text20/otrace", "breadcrumb_text20/floor", "paired/breadcrumb_text20",
     1.10},
    {"clock read", "clock_read/otrace", "clock_read/floor", "paired/clock_read", 1.05},
    {"in-limit check", "in_limit_check/otrace", "in_limit_check/floor", "paired/in_limit_check", 1.10},
    {"error log, 64 entries", "error_log/otrace/entries:64", "error_log/floor/entries:64", "paired/error_log_64",
     1.10},
    {"error log, in /dev/shm", "-", "-", "paired/error_log_64_in_memory", 1.10},
    {"clearing, 32 logs", "clearing/otrace/files:32", "clearing/floor/files:32", "paired/clearing_32", 1.20},
};

// This build's breadcrumb against 1.0.0's: this build should take at most
// target times as long.
constexpr Pair kReleased[] = {
    {"name, 4 chars", "vs_1.0.0/name4/current", "vs_1.0.0/name4/1.0.0", "paired/vs_1.0.0/name4", 0.65},
    {"name, 12 chars", "vs_1.0.0/name12/current", "vs_1.0.0/name12/1.0.0", "paired/vs_1.0.0/name12", 0.65},
    {"name, 33 chars", "vs_1.0.0/name33/current", "vs_1.0.0/name33/1.0.0", "paired/vs_1.0.0/name33", 0.65},
    {"name 10 + text 20 chars", "vs_1.0.0/name10_text20/current", "vs_1.0.0/name10_text20/1.0.0",
     "paired/vs_1.0.0/name10_text20", 0.75},
};

// libotrace_mt against libotrace: its breadcrumb should take at most target
// times as long; its error log with eight other threads' sections should
// cost at most target times as much per line.
constexpr Pair kThreads[] = {
    {"breadcrumb, mt over otrace", "mt/breadcrumb/otrace_mt", "mt/breadcrumb/otrace", "paired/mt/breadcrumb", 1.10},
    {"log + 8 threads, per line", "-", "-", "paired/mt/error_log_8_threads", 1.20},
};
// Two threads recording at once should each keep at least this share of
// their solo rate.
constexpr char kTwoThreads[] = "mt/two_threads";
// A lower bound, unlike the targets of the pairs: a thread that keeps 0.90 of its solo rate
// passes, one that keeps 0.80 does not.
constexpr double kTwoThreadsKept = 0.85;

// The call-heavy host: each variant's cost over the plain program's. This
// build's overhead should be at most this share of 1.0.0's.
struct FibRow {
  const char* label;
  const char* run;
};

// The plain program must stay first: PrintFib takes entry 0 as the base of every overhead.
constexpr FibRow kFibRows[] = {
    {"plain", "fib30/plain"},
    {"call to an empty function", "fib30/no_breadcrumb"},
    {"otrace", "fib30/otrace"},
    {"otrace 1.0.0", "fib30/otrace_1.0.0"},
    {"spdlog backtrace", "fib30/spdlog_backtrace"},
};
// With 0.5, if 1.0.0 adds 40 % to the plain program, this build may add at most 20 %.
constexpr double kFibOverheadShare = 0.5;

// The peer should be at least factor times slower than the library.
struct Peer {
  const char* job;
  const char* library;
  const char* peer;
  // Lower bound on peer time over library time, the inverse of the quotient used for Pair.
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
// Must equal the library name in the first entry of kPairs, since both read the same median.
constexpr char kPlainBreadcrumb[] = "breadcrumb/otrace";

}  // namespace

// Called repeatedly as benchmarks finish, so the maps grow from call to call, and a later result
// under the same name replaces the earlier one.
void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    // A failed run has no usable time; leaving its name out of the maps keeps it out of the
    // ratios.
    if (run.error_occurred) continue;
    // With repetitions, only the median aggregate is kept; the single repetitions, mean and
    // deviation are passed over. Without them there is no aggregate, so the one iteration run
    // stands in for it.
    const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
    if (!median && !single) continue;
    // run_name carries no aggregate suffix, so a median and a lone run land under the same key.
    const std::string name = run.run_name.str();
    // The adjusted time is per iteration but in the run's own unit, hence the factor.
    medians_[name] = run.GetAdjustedCPUTime() * NanosecondsPer(run.time_unit);
    const auto ratio = run.counters.find("ratio");
    if (ratio != run.counters.end()) pairedRatios_[name] = ratio->second.value;
    for (const auto& [counter, value] : run.counters) counters_[name][counter] = value.value;
  }
}

namespace {

// One line per pair that ran: both medians, their ratio, the paired ratio
// and the verdict, which uses the paired ratio when there is one.
void PrintPairs(std::ostream& out, const Pair* begin, const Pair* end, const std::map<std::string, double>& medians,
                const std::map<std::string, double>& pairedRatios, bool smoke) {
  char line[256];
  for (const Pair* pair = begin; pair != end; ++pair) {
    const auto library = medians.find(pair->library);
    const auto floor = medians.find(pair->floor);
    const auto paired = pairedRatios.find(pair->paired);
    const bool haveTimes = library != medians.end() && floor != medians.end();
    // Either source is enough for a line; with neither, the job did not run.
    if (!haveTimes && paired == pairedRatios.end()) continue;
    // The 0.0 is never judged: without both times, the check above guarantees a paired ratio.
    const double ofMedians = haveTimes ? library->second / floor->second : 0.0;
    // With medians 11 and 10 ns the quotient is 1.100, but a paired ratio of 1.080 would be the
    // one judged.
    const double verdict = paired != pairedRatios.end() ? paired->second : ofMedians;
    // Dashes as wide as the formatted times (11 + 1 + 11 + 1 + 10 characters), so that later
    // columns stay aligned.
    char times[64] = "          -           -          -";
    if (haveTimes) {
      std::snprintf(times, sizeof times, "%11.1f %11.1f %10.3f", library->second, floor->second, ofMedians);
    }
    char pairedText[16] = "       -";
    if (paired != pairedRatios.end()) std::snprintf(pairedText, sizeof pairedText, "%8.3f", paired->second);
    std::snprintf(line, sizeof line, "%-26s %s %s %7.2f  %s\n", pair->job, times, pairedText, pair->target,
                  smoke ? "" : verdict <= pair->target ? "met" : "NOT MET");
    out << line;
  }
}

}  // namespace

const char* RatioReporter::Verdict(bool met) const {
  if (smoke_) return "";
  return met ? "met" : "NOT MET";
}

void RatioReporter::PrintReleased(std::ostream& out) const {
  out << "\nThis build's breadcrumb against 1.0.0's, both called through the entry point: "
      << releasedNote_ << "\n";
  // Relies on the note's wording: LoadBoth starts it with "skipped" whenever the rows are not
  // registered. The note is printed first, so the reason still shows.
  if (releasedNote_.rfind("skipped", 0) == 0) return;
  char line[256];
  std::snprintf(line, sizeof line, "%-26s %11s %11s %10s %8s %7s\n", "job", "current ns", "1.0.0 ns",
                "of medians", "paired", "target");
  out << line;
  PrintPairs(out, std::begin(kReleased), std::end(kReleased), medians_, pairedRatios_, smoke_);
}

void RatioReporter::PrintThreads(std::ostream& out) const {
  const auto twoThreads = counters_.find(kTwoThreads);
  bool any = twoThreads != counters_.end();
  // Looks only at the paired rows and the two-thread row; the unpaired breadcrumb rows alone do
  // not open this table.
  for (const Pair& pair : kThreads) any = any || pairedRatios_.count(pair.paired) != 0;
  if (!any) return;
  out << "\nlibotrace_mt beside libotrace (" << threadsNote_ << "):\n";
  char line[256];
  std::snprintf(line, sizeof line, "%-26s %11s %11s %10s %8s %7s\n", "job", "mt ns", "otrace ns", "of medians",
                "paired", "target");
  out << line;
  PrintPairs(out, std::begin(kThreads), std::end(kThreads), medians_, pairedRatios_, smoke_);
  if (twoThreads == counters_.end()) return;
  const auto kept = twoThreads->second.find("kept");
  if (kept == twoThreads->second.end()) return;
  std::snprintf(line, sizeof line, "%-26s %43s %8.3f %7.2f  %s\n", "two threads, rate kept", "", kept->second,
                kTwoThreadsKept, Verdict(kept->second >= kTwoThreadsKept));
  out << line;
}

void RatioReporter::PrintFib(std::ostream& out) const {
  const auto plain = medians_.find(kFibRows[0].run);
  const auto paired = counters_.find("paired/fib30");
  // The two halves are independent: the list needs the plain median, the verdict needs the paired
  // row's counters.
  if (plain == medians_.end() && paired == counters_.end()) return;
  out << "\nA call-heavy host: fib(30), one breadcrumb per call. Median time per run and the\n"
         "overhead over the plain program; the paired row decides the verdict.\n";
  char line[256];
  for (const FibRow& row : kFibRows) {
    const auto time = medians_.find(row.run);
    if (time == medians_.end() || plain == medians_.end()) continue;
    // Medians are in nanoseconds, so 1e6 gives milliseconds. A plain 4e6 and a row of 5e6 print
    // 5.00 ms and (1.25 - 1) * 100 = +25 %.
    std::snprintf(line, sizeof line, "%-26s %9.2f ms %+9.0f %%\n", row.label, time->second / 1e6,
                  (time->second / plain->second - 1.0) * 100.0);
    out << line;
  }
  if (paired == counters_.end()) return;
  // A counter the paired run did not set reads as 0.
  const auto value = [&](const char* counter) {
    const auto found = paired->second.find(counter);
    return found != paired->second.end() ? found->second : 0.0;
  };
  const double share = value("share");
  // These counters are fractions: 0.25 prints as +25 %.
  std::snprintf(line, sizeof line, "paired: overhead %+.0f %%, 1.0.0's %+.0f %%, an empty function's %+.0f %%\n",
                value("current") * 100.0, value("released") * 100.0, value("floor") * 100.0);
  out << line;
  std::snprintf(line, sizeof line, "%-44s %6.2f (target %.2f)  %s\n", "overhead, this build over 1.0.0", share,
                kFibOverheadShare, Verdict(share <= kFibOverheadShare));
  out << line;
  std::snprintf(line, sizeof line, "%-44s %6.2f\n", "the same beyond the call (empty function = 0)",
                value("beyond_call"));
  out << line;
}

// The base class finishes its own output first, so the tables follow the ordinary listing.
void RatioReporter::Finalize() {
  ConsoleReporter::Finalize();
  std::ostream& out = GetOutputStream();
  char line[256];
  if (smoke_) {
    out << "\nA smoke run: it checks that every benchmark builds and runs, not how fast.\n"
           "Its figures are too short to mean anything, so no target is judged;\n"
           "scripts/bench.sh measures.\n";
  }
  out << "\nThe library against the floor of its job. Times are median CPU times per call;\n"
         "'of medians' divides them, 'paired' is the median ratio of back-to-back pairs\n"
         "and decides the verdict.\n";
  std::snprintf(line, sizeof line, "%-26s %11s %11s %10s %8s %7s\n", "job", "otrace ns", "floor ns",
                "of medians", "paired", "target");
  out << line;
  PrintPairs(out, std::begin(kPairs), std::end(kPairs), medians_, pairedRatios_, smoke_);
  PrintReleased(out);
  PrintThreads(out);
  PrintFib(out);
  out << "\nPeer: " << peerNote_ << "\n";
  for (const Peer& peer : kPeers) {
    const auto library = medians_.find(peer.library);
    const auto other = medians_.find(peer.peer);
    if (library == medians_.end() || other == medians_.end()) continue;
    // Peer over library, so larger is better: 80 ns against 5 ns gives 16.0x, which meets a target
    // of 10.
    const double factor = other->second / library->second;
    std::snprintf(line, sizeof line, "%-26s %12.1f %12.1f %7.1fx faster (target %.0fx)  %s\n", peer.job,
                  library->second, other->second, factor, peer.factor,
                  Verdict(factor >= peer.factor));
    out << line;
  }
  const auto plain = medians_.find(kPlainBreadcrumb);
  if (plain != medians_.end()) {
    out << "\nAgainst a plain breadcrumb (" << kPlainBreadcrumb << "):\n";
    for (const Helper& helper : kHelpers) {
      const auto library = medians_.find(helper.library);
      if (library == medians_.end()) continue;
      // Library over plain: 6 ns against 5 ns prints 1.20x, without a verdict.
      std::snprintf(line, sizeof line, "%-26s %11.1f %11.1f %7.2fx\n", helper.job, library->second, plain->second,
                    library->second / plain->second);
      out << line;
    }
  }
  out.flush();
}

}  // namespace otrace_bench
