#!/usr/bin/env bash
# CI: builds the benchmarks and runs each one briefly, to show that they
# build and run. The figures of so short a run mean nothing; use
# scripts/bench.sh to measure.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/ensure-deps.sh cmake make g++ libbenchmark-dev
scripts/ensure-deps.sh libspdlog-dev || echo "spdlog is not installed: the peer rows will be skipped"

cmake --preset bench >/dev/null
cmake --build --preset bench -j"$(nproc)"
echo "A brief run: its figures and verdicts mean nothing (scripts/bench.sh measures)."
build/bench/bench/otrace_bench --benchmark_min_time=0.001
