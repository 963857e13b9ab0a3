// Console output plus, at the end, each job's median next to its floor and
// the ratio against the target.
#ifndef OTRACE_BENCH_RATIO_REPORTER_H
#define OTRACE_BENCH_RATIO_REPORTER_H

#include <benchmark/benchmark.h>

#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace otrace_bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // A smoke run prints its figures without verdicts: it is too short to
  // measure anything.
  RatioReporter(OutputOptions options, std::string peerNote, std::string releasedNote, std::string threadsNote,
                bool smoke)
      : ConsoleReporter(options),
        peerNote_(std::move(peerNote)),
        releasedNote_(std::move(releasedNote)),
        threadsNote_(std::move(threadsNote)),
        smoke_(smoke) {}

  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

 private:
  void PrintReleased(std::ostream& out) const;
  void PrintThreads(std::ostream& out) const;
  void PrintFib(std::ostream& out) const;
  const char* Verdict(bool met) const;

  std::string peerNote_;
  std::string releasedNote_;
  std::string threadsNote_;
  bool smoke_;
  // Median (or only) CPU time per iteration in nanoseconds, by run name.
  std::map<std::string, double> medians_;
  // Median (or only) ratio of the paired rows, by run name.
  std::map<std::string, double> pairedRatios_;
  // Median (or only) value of every counter, by run name and counter name.
  std::map<std::string, std::map<std::string, double>> counters_;
};

}  // namespace otrace_bench

#endif  // OTRACE_BENCH_RATIO_REPORTER_H
