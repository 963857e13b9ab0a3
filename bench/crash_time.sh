#!/usr/bin/env bash
# The crash handler's time, fault to the end of its log, with names: the median of
# RUNS crashes, 32 frames in a small host, a stack overflow (the whole
# stack walked), and 32 frames with the crash
# inside a callback of libLLVM-14 (a 105 MB module) when it is installed.
# Usage: bench/crash_time.sh [BUILD_DIR]   (build/release by default; it
# needs the targets otrace and otrace_crash built there)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
runs=${RUNS:-21}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
flags=(-O2 -g -Iinclude "$build/src/crash/libotrace_crash.a" -L"$build" -lotrace -Wl,-rpath,"$PWD/$build")

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
measure() {
  (cd "$work" && for _ in $(seq "$runs"); do "$@" 2>/dev/null; done) | median
}

c++ bench/crash_time.cpp -o "$work/small" "${flags[@]}"
echo "32 frames, small host:        $(measure "$work/small") us"
echo "stack overflow, whole stack:  $(measure "$work/small" deep) us"
llvm=/usr/lib/llvm-14
if [ -e "$llvm/lib/libLLVM-14.so" ]; then
  c++ -DCRASH_TIME_WITH_LLVM -I"$llvm/include" bench/crash_time.cpp -o "$work/big" "${flags[@]}" \
    -L"$llvm/lib" -lLLVM-14 -Wl,-rpath,"$llvm/lib"
  echo "frames in libLLVM-14 ($(du -Lh "$llvm/lib/libLLVM-14.so" | cut -f1)): $(measure "$work/big" llvm) us"
fi
