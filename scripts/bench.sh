#!/usr/bin/env bash
# Builds the Release library with its benchmarks and runs them: every entry
# point beside the floor of its job, the spdlog peer when it is installed,
# and the scaling rows. Ends with the table of median ratios.
# Usage: bench.sh [--full] [EXTRA BENCHMARK FLAGS...]
#   By default every row runs 5 repetitions of at least 0.02 s of timed work
#   each, so a run's length grows with the number of rows and nothing else.
#   --full runs 15 repetitions of at least 0.1 s, the run behind the figures
#   in docs/performance.md; it takes several times as long.
#   REPETITIONS=N and MIN_TIME=SECONDS override either setting.
#   TMPDIR picks the file system the error-log rows write to.
set -euo pipefail
cd "$(dirname "$0")/.."

repetitions=5
min_time=0.02
if [ "${1:-}" = "--full" ]; then
  shift
  repetitions=15
  min_time=0.1
fi
repetitions=${REPETITIONS:-$repetitions}
min_time=${MIN_TIME:-$min_time}

# git extracts 1.0.0 from the history for the rows that compare with it.
scripts/ensure-deps.sh cmake make g++ git libbenchmark-dev
# The peer is optional: without it the benchmark says so and skips its rows.
scripts/ensure-deps.sh libspdlog-dev || echo "spdlog is not installed: the peer rows will be skipped"

cmake --preset bench >/dev/null
cmake --build --preset bench -j"$(nproc)"

# Repetitions run interleaved in random order so that a burst of load from
# elsewhere on the machine spreads over both sides of a ratio.
build/bench/bench/otrace_bench \
  --benchmark_repetitions="$repetitions" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_min_time="$min_time" \
  "$@"
