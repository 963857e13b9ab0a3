#!/usr/bin/env bash
# Builds the Release library with its benchmarks and runs them: every entry
# point beside the floor of its job, the spdlog peer when it is installed,
# and the scaling rows. Ends with the table of median ratios.
# Usage: bench.sh [EXTRA BENCHMARK FLAGS...]
#   REPETITIONS=N (default 15) sets the repetitions each median is taken over.
#   TMPDIR picks the file system the error-log rows write to.
set -euo pipefail
cd "$(dirname "$0")/.."

# git extracts 1.0.0 from the history for the rows that compare with it.
scripts/ensure-deps.sh cmake make g++ git libbenchmark-dev
# The peer is optional: without it the benchmark says so and skips its rows.
scripts/ensure-deps.sh libspdlog-dev || echo "spdlog is not installed: the peer rows will be skipped"

cmake --preset bench >/dev/null
cmake --build --preset bench -j"$(nproc)"

# Repetitions run interleaved in random order so that a burst of load from
# elsewhere on the machine spreads over both sides of a ratio.
build/bench/bench/otrace_bench \
  --benchmark_repetitions="${REPETITIONS:-15}" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.1 \
  "$@"
