#!/usr/bin/env bash
# CI: builds the benchmarks and runs each one once, briefly, to show that
# they build and run. The figures of so short a run mean nothing; use
# scripts/bench.sh to measure.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "A brief run: its figures and verdicts mean nothing (scripts/bench.sh measures)."
REPETITIONS=1 scripts/bench.sh --benchmark_min_time=0.001
