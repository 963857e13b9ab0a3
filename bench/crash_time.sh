#!/usr/bin/env bash
# The crash handler's time, fault to the end of its log, with names: the median of
# RUNS crashes, 32 frames in a small host, a stack overflow (the whole
# stack walked), and 32 frames with the crash
# inside a callback of the shared libLLVM (a module of 100 MB or more) when
# an LLVM from 14 on is installed: the one LLVM_CONFIG names (an
# llvm-config), else the llvm-config on the PATH, else the newest
# /usr/lib/llvm-N, as the tools' build finds it.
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

# An llvm-config of LLVM 14 or newer that links a shared libLLVM, or nothing.
llvm_config() {
  local candidate major
  for candidate in ${LLVM_CONFIG:-} "$(command -v llvm-config || true)" \
    $(ls -d /usr/lib/llvm-*/bin/llvm-config 2>/dev/null | sort -V -r); do
    [ -x "$candidate" ] || continue
    major=$("$candidate" --version 2>/dev/null | cut -d. -f1)
    [ "${major:-0}" -ge 14 ] 2>/dev/null || continue
    [ "$("$candidate" --shared-mode 2>/dev/null)" = shared ] || continue
    echo "$candidate"
    return
  done
}
llvm=$(llvm_config)
if [ -n "$llvm" ]; then
  libdir=$("$llvm" --libdir)
  library=$("$llvm" --link-shared --libs support)   # -lLLVM-N
  library=$libdir/lib${library#-l}.so
  c++ -DCRASH_TIME_WITH_LLVM -I"$("$llvm" --includedir)" bench/crash_time.cpp -o "$work/big" "${flags[@]}" \
    "$library" -Wl,-rpath,"$libdir"
  echo "frames in $(basename "$library") ($(du -Lh "$library" | cut -f1)): $(measure "$work/big" llvm) us"
fi
