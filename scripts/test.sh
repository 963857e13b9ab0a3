#!/usr/bin/env bash
# Builds everything and runs the tests, saying little when they pass: what
# the build left out and why, the counts, the skipped tests with their
# reasons. A failing build or test is shown in full; the whole output is
# in the build folder (configure.log, build.log, ctest-output.log).
# Usage: test.sh [--slow] [PRESET], in either order
#   --slow  runs the slow tests too (CTest label "slow": the README's
#           recipes, the packages, the builds of otrace inside other
#           projects, the tools' network tests, ...); CI runs every preset
#           with it.
#   PRESET  release by default; debug, asan, static and tsan also exist.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/as-owner.sh
arguments=("$@")

slow=0
preset=release
for argument in "$@"; do
  case $argument in
    --slow) slow=1 ;;
    -*) echo "test.sh: unknown option $argument (usage: test.sh [--slow] [PRESET])" >&2; exit 2 ;;
    *) preset=$argument ;;
  esac
done
build="build/$preset"

if [ -z "${OTRACE_DEPS_CHECKED:-}" ]; then
  scripts/ensure-deps.sh --readme cmake make g++ libgtest-dev
fi
as_owner "$PWD/scripts/test.sh" "${arguments[@]}"
check_writable build "$build"
mkdir -p "$build"
start=$SECONDS

# step NAME LOG COMMAND...: the command's output goes to LOG; on failure,
# the end of it is shown.
step() {
  local name=$1 log=$2
  shift 2
  if ! "$@" >"$log" 2>&1; then
    echo "$name failed; the end of $log:" >&2
    tail -n 60 "$log" >&2
    exit 1
  fi
}

step "configure" "$build/configure.log" cmake --preset "$preset"
# The parts the build left out, one line each.
grep -E '^-- otrace: [^:]* not built: ' "$build/configure.log" | sed 's/^-- //' || true
step "build" "$build/build.log" cmake --build --preset "$preset" -j"$(nproc)"
echo "built $build in $((SECONDS - start)) s"

output="$build/ctest-output.log"
filter=()
slow_count=0
if [ "$slow" -eq 0 ]; then
  filter=(-LE slow)
  slow_count=$(ctest --test-dir "$build" -N -L slow 2>/dev/null | sed -n 's/^Total Tests: //p')
fi
start=$SECONDS
status=0
ctest --preset "$preset" -j"$(nproc)" "${filter[@]}" >"$output" 2>&1 || status=$?
seconds=$((SECONDS - start))

summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$output" | tail -n 1 || true)
if [ -z "$summary" ]; then
  echo "CTest ran no test; its output ($output):" >&2
  cat "$output" >&2
  exit 1
fi
total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
failed=$(sed -E 's/.*, ([0-9]+) tests? failed.*/\1/' <<<"$summary")
skipped=$(grep -c '(Skipped)$' "$output" || true)
if [ "$status" -ne 0 ]; then
  # The failing tests' own output, without the lines of those that passed.
  grep -vE '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* +Passed +[0-9.]+ sec$' "$output" >&2 || true
fi
# The skipped tests, one line per reason: "  N skipped: reason (first name)".
scripts/skip-reasons.sh "$build" "$output" | sed -E 's/^  skipped: ([^:]*): (.*)$/\2\t\1/' |
  awk -F'\t' '!($1 in count) { order[++n] = $1; first[$1] = $2 } { count[$1]++ }
    END { for (i = 1; i <= n; ++i) printf "  %d skipped: %s (%s%s)\n", count[order[i]], order[i],
          first[order[i]], (count[order[i]] > 1 ? ", ..." : "") }'
[ "${slow_count:-0}" -eq 0 ] || echo "left out: ${slow_count} slow tests (scripts/test.sh --slow runs them)"
echo "ran in $seconds s; CTest's output: $output"
echo "tests: $((total - failed - skipped)) passed, $failed failed, $skipped skipped"
exit "$status"
