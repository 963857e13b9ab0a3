#!/usr/bin/env bash
# Builds the libFuzzer target with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build/fuzz, and runs it from the seed corpus.
# Usage: fuzz.sh [SECONDS [CORPUS_OUT]]
#   SECONDS     how long to run; 60 by default, 0 runs until stopped
#   CORPUS_OUT  folder that keeps the new inputs found (a temporary one by
#               default); crash inputs go to build/fuzz/
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

scripts/ensure-deps.sh cmake make clang libclang-rt-dev
flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DOTRACE_BUILD_TESTS=OFF -DOTRACE_BUILD_EXAMPLES=OFF -DOTRACE_BUILD_FUZZ=ON >/dev/null
cmake --build build/fuzz --target otrace_fuzz -j2

if [ $# -ge 2 ]; then
  mkdir -p "$2"
  out=$(cd "$2" && pwd)
else
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
fi
# The target works in a scratch folder of its own (in memory when it can),
# so every path is absolute.
[ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ] && export TMPDIR=/dev/shm
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$PWD/build/fuzz/fuzz/otrace_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$PWD/build/fuzz/" "$out" "$PWD/fuzz/corpus"
