#!/usr/bin/env bash
# Builds everything and runs every test.
# Usage: test.sh [PRESET]   (release by default; debug, asan and static also exist)
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}

scripts/ensure-deps.sh --readme
cmake --preset "$preset"
cmake --build --preset "$preset" -j"$(nproc)"
ctest --preset "$preset" -j"$(nproc)"
