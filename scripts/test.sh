#!/usr/bin/env bash
# Builds everything and runs every test; skipped tests are listed at the end
# with their reasons.
# Usage: test.sh [PRESET]   (release by default; debug, asan and static also exist)
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}

scripts/ensure-deps.sh --readme
cmake --preset "$preset"
cmake --build --preset "$preset" -j"$(nproc)"
output="build/$preset/ctest-output.log"
status=0
ctest --preset "$preset" -j"$(nproc)" 2>&1 | tee "$output" || status=$?
scripts/skip-reasons.sh "build/$preset" "$output"
exit "$status"
