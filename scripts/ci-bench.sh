#!/usr/bin/env bash
# CI: builds the benchmarks and runs each one once, briefly, to show that
# they build and run. So short a run measures nothing: it prints its figures
# without verdicts. Use scripts/bench.sh to measure.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "A smoke run: it checks that the benchmarks build and run, not how fast (scripts/bench.sh measures)."
# Google Benchmark warns that it "was built as DEBUG" when Debian's
# libbenchmark was compiled without NDEBUG: that is the benchmark library's
# own build, not ours, and it changes nothing in a run that measures nothing.
OTRACE_BENCH_SMOKE=1 REPETITIONS=1 MIN_TIME=0.001 scripts/bench.sh 2>&1 |
  grep -v -F '***WARNING*** Library was built as DEBUG'
