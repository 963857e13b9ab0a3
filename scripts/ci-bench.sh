#!/usr/bin/env bash
# CI: builds the benchmarks and runs each one once, briefly, to show that
# they build and run. The figures of so short a run mean nothing; use
# scripts/bench.sh to measure.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "A brief run: its figures and verdicts mean nothing (scripts/bench.sh measures)."
REPETITIONS=1 MIN_TIME=0.001 scripts/bench.sh
