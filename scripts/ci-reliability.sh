#!/usr/bin/env bash
# Reliability checks that the test suites do not run themselves. (Fault
# injection, the hostile-input table and the multi-process soak are CTest
# tests: scripts/test.sh runs them, in the release and the asan builds.)
#   1. clang-tidy over src/, every warning an error
#   2. Valgrind memcheck of the core tests and the hostile-input table
#   3. the fuzz target for OTRACE_FUZZ_SECONDS (60 by default)
# Usage: ci-reliability.sh [tidy|valgrind|fuzz]...   (all three by default)
set -euo pipefail
cd "$(dirname "$0")/.."
fuzz_seconds=${OTRACE_FUZZ_SECONDS:-60}
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(tidy valgrind fuzz)

scripts/ensure-deps.sh cmake make g++ libgtest-dev clang clang-tidy libclang-rt-dev valgrind

run_tidy() {
  echo "== clang-tidy (src/)"
  cmake -S . -B build/tidy -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DOTRACE_BUILD_TESTS=OFF -DOTRACE_BUILD_EXAMPLES=OFF >/dev/null
  # Only the files this platform builds: the compile database lists them.
  mapfile -t sources < <(grep -F "\"file\": \"$PWD/src/" build/tidy/compile_commands.json |
    sed 's/^ *"file": "\(.*\)",\{0,1\}$/\1/' | sort -u)
  [ ${#sources[@]} -gt 0 ] || { echo "no sources found for clang-tidy" >&2; exit 1; }
  # "N warnings generated." counts the warnings clang-tidy found and then
  # suppressed (system headers, checks that are off); every real finding has a
  # "file:line: warning:" or "error:" line of its own, which stays.
  clang-tidy -p build/tidy --quiet "${sources[@]}" 2>&1 | sed -E '/^[0-9]+ warnings? generated\.$/d'
  echo "clang-tidy: ${#sources[@]} files, no warnings"
}

run_valgrind() {
  echo "== Valgrind memcheck"
  cmake --preset release >/dev/null
  cmake --build --preset release -j2 --target otrace otrace_unit_tests otrace_api_tests otrace_hostile_tests
  # Valgrind 3.19 does not know openat2 (system call 437) and warns at every
  # call; the library then takes its fallback, which is tested on its own.
  # Those warnings are counted into one line; any other stays as it is.
  drop_openat2_warnings() {
    awk '
      / WARNING: unhandled amd64-linux syscall: 437$/ { openat2++; block = 1; next }
      block && /^==[0-9]+==  +(at|by) 0x|You may be able to write your own handler|README_MISSING_SYSCALL_OR_IOCTL|Nevertheless we consider this a bug|it at http/ { next }
      { block = 0; print }
      END { if (openat2) printf "(valgrind: openat2, system call 437, is unknown to it: %d warnings left out)\n", openat2 }'
}
for test in tests/otrace_unit_tests tests/otrace_api_tests tests/reliability/otrace_hostile_tests; do
  echo "-- $test"
  valgrind --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect,possible \
    --quiet "build/release/$test" --gtest_brief=1 2>&1 | drop_openat2_warnings
done
}

run_fuzz() {
  echo "== fuzzing for ${fuzz_seconds} s (ASan + UBSan)"
  mkdir -p build
  if ! scripts/fuzz.sh "$fuzz_seconds" >build/fuzz-run.log 2>&1; then
    tail -n 80 build/fuzz-run.log
    exit 1
  fi
  grep -E '^Done|^stat::(number_of_executed_units|new_units_added)' build/fuzz-run.log
}

for part in "${parts[@]}"; do
  case "$part" in
    tidy | valgrind | fuzz) "run_$part" ;;
    *) echo "ci-reliability.sh: unknown part '$part' (tidy, valgrind or fuzz)" >&2; exit 2 ;;
  esac
done
