#!/usr/bin/env bash
# otrace-report's time: 100 crash logs of a host 40 frames deep (built with
# -g, so that every frame gets its function, file and line), turned into
# envelopes and sent to a receiver on 127.0.0.1 (tests/tools/receiver.py),
# one request per log. Prints the median of RUNS runs of the whole command,
# and the time per log, for sending and for --envelope alone.
# Usage: bench/report_time.sh [BUILD_DIR]   (build/release by default; it
# needs the targets otrace, otrace_crash and otrace-report built there, and
# python3 for the receiver)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
runs=${RUNS:-5}
logs=100
folders=4
work=$(mktemp -d)
receiver_pid=""
trap '[ -z "$receiver_pid" ] || kill "$receiver_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
tool=$build/tools/otrace-report
[ -x "$tool" ] || { echo "no $tool: build the target otrace-report first" >&2; exit 1; }

c++ -O1 -g -Iinclude bench/report_host.cpp -o "$work/host" "$build/src/crash/libotrace_crash.a" \
  -L"$build" -lotrace -Wl,-rpath,"$PWD/$build"
# Each crash is a process of its own and takes the next free number, so the
# logs are spread over a few folders, below the rotation's 32.
paths=()
for folder in $(seq "$folders"); do
  mkdir -p "$work/app$folder"
  paths+=("$work/app$folder")
  for _ in $(seq $((logs / folders))); do
    { (cd "$work/app$folder" && exec "$work/host") >/dev/null 2>&1; } 2>/dev/null || true
  done
done
found=$(ls "$work"/app*/errorlogs/errorlog*.txt | wc -l)
[ "$found" -eq "$logs" ] || { echo "the host left $found logs, not $logs" >&2; exit 1; }
frames=$(grep -c '^#' "$work/app1/errorlogs/errorlog00001.txt")
# Every frame of the host is named with its line.
"$tool" --envelope "$work/app1/errorlogs/errorlog00001.txt" | grep -q '"function":"void otrace_bench::Call<34>()","filename":"[^"]*call_chain.h","lineno":' ||
  { echo "the host's frames were not named with their lines" >&2; exit 1; }

python3 tests/tools/receiver.py "$work/port" "$work/requests.jsonl" --lifetime 600 &
receiver_pid=$!
for _ in $(seq 500); do [ -s "$work/port" ] && break; sleep 0.02; done
dsn="http://0123456789abcdef@127.0.0.1:$(cat "$work/port")/1"

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# Milliseconds for one run of otrace-report with these arguments.
time_run() {
  local start end
  start=$(date +%s%N)
  "$tool" "$@" "${paths[@]}" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

sent=()
printed=()
for _ in $(seq "$runs"); do
  rm -f "$work"/app*/errorlogs/.otrace-report
  sent+=("$(time_run --dsn "$dsn")")
  printed+=("$(time_run --envelope)")
done
requests=$(wc -l <"$work/requests.jsonl")
[ "$requests" -eq $((logs * runs)) ] || { echo "the receiver got $requests requests, not $((logs * runs))" >&2; exit 1; }
send_ms=$(printf '%s\n' "${sent[@]}" | median)
print_ms=$(printf '%s\n' "${printed[@]}" | median)
echo "$logs crash logs of $frames frame lines, median of $runs runs:"
echo "  sent to the receiver:   $send_ms ms ($(awk -v t="$send_ms" -v n="$logs" 'BEGIN { printf "%.1f", t / n }') ms a log)"
echo "  --envelope alone:       $print_ms ms ($(awk -v t="$print_ms" -v n="$logs" 'BEGIN { printf "%.1f", t / n }') ms a log)"
