#!/usr/bin/env bash
# The Windows build: cross-builds otrace.dll for i686 and x86_64 with
# MinGW-w64, checks the export and import tables of both, and runs the
# behaviour tests against the x86_64 DLL under Wine, otrace-symbolize's
# reading of a Wine crash log among them. The i686 DLL is built
# and its tables are checked, but it is not run: the kernels we test on
# refuse 32-bit programs.
# Usage: ci-windows.sh [i686|x86_64]...   (both by default)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(i686 x86_64)

scripts/ensure-deps.sh --tools cmake make g++ binutils googletest \
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine64

# CTest with the reasons of skipped tests after its summary.
run_ctest() {
  local preset=$1
  shift
  local output="build/$preset/ctest-output.log"
  local status=0
  ctest --preset "$preset" "$@" 2>&1 | tee "$output" || status=$?
  scripts/skip-reasons.sh "build/$preset" "$output"
  return "$status"
}

# otrace-symbolize runs on this machine: a Linux build of it reads the crash
# logs that the Windows hosts write under Wine.
build_symbolize() {
  echo "== otrace-symbolize for this machine"
  cmake -S . -B build/symbolize -DCMAKE_BUILD_TYPE=Release \
    -DOTRACE_BUILD_TESTS=OFF -DOTRACE_BUILD_EXAMPLES=OFF >/dev/null
  cmake --build build/symbolize -j"$jobs" --target otrace-symbolize
}

build_i686() {
  echo "== Windows i686: build, export and import tables"
  cmake --preset windows-x86 >/dev/null
  cmake --build --preset windows-x86 -j"$jobs"
  run_ctest windows-x86
}

build_x86_64() {
  echo "== Windows x86_64: build, tables, behaviour tests under Wine"
  build_symbolize
  cmake --preset windows-x64 -DOTRACE_SYMBOLIZE="$PWD/build/symbolize/tools/otrace-symbolize" >/dev/null
  cmake --build --preset windows-x64 -j"$jobs"

  # A fresh prefix of our own, no display, no debug chatter. wineserver and
  # wineboot leave helper processes behind; with their output going to
  # /dev/null they cannot hold CTest's pipes open, and they are started before
  # CTest so that no test waits for them.
  export WINEPREFIX="$PWD/build/windows-x64/wineprefix"
  export WINEDEBUG=-all
  unset DISPLAY
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
  wineserver -p >/dev/null 2>&1
  timeout 300 scripts/wine-run.sh wineboot -i >/dev/null 2>&1
  # No automatic debugger for the crash tests' children: with an empty
  # Debugger entry Wine ends a crashed program at once, with its exit code.
  timeout 60 scripts/wine-run.sh reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
    /v Debugger /t REG_SZ /d '' /f >/dev/null 2>&1

  run_ctest windows-x64 -j"$jobs"
}

for arch in "${arches[@]}"; do
  case "$arch" in
    i686 | x86_64) "build_$arch" ;;
    *) echo "ci-windows.sh: unknown architecture '$arch' (i686 or x86_64)" >&2; exit 2 ;;
  esac
done
