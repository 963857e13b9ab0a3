#!/usr/bin/env bash
# otrace-report's envelopes as the tracker's own command-line tool reads
# them: sentry-cli (from npm, @sentry/cli-linux-x64) validates and sends each
# one to a receiver on 127.0.0.1 that this test starts, and names the same
# debug ids for the module files. Its validator knows no "elf" or "pe"
# image type (the tracker and its native SDKs use them), so each event is
# validated without debug_meta, and the whole envelope sent with --raw.
#
# Usage: report_sentry_cli_test.sh TOOL SYMBOLS_HOST THREAD_HOST RECEIVER PE_SOURCE WORK
# Needs npm (the registry, once: the package stays in WORK) and python3.
set -euo pipefail
tool=$1 symbols_host=$2 thread_host=$3 receiver=$4 pe_source=$5 work=$6
version=3.8.0

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "skipped: $*"; exit 0; }

command -v python3 >/dev/null || skip "no python3 for the receiver (Debian: python3)"
command -v npm >/dev/null || skip "no npm to install sentry-cli with (Debian: npm)"
mkdir -p "$work"
cli=$work/npm/node_modules/@sentry/cli-linux-x64/bin/sentry-cli
if [ ! -x "$cli" ] || [ "$("$cli" --version 2>/dev/null)" != "sentry-cli $version" ]; then
  rm -rf "$work/npm"
  if ! timeout 300 npm install --prefix "$work/npm" --no-audit --no-fund --no-save \
      "@sentry/cli-linux-x64@$version" >"$work/npm.log" 2>&1; then
    skip "npm cannot install @sentry/cli-linux-x64@$version (the registry unreachable?): $(tail -n 1 "$work/npm.log")"
  fi
fi
[ -x "$cli" ] || fail "npm installed no $cli"

# sentry-cli asks nothing of the outside: no update check, no settings of
# the user's.
export HOME=$work/home SENTRY_DISABLE_UPDATE_CHECK=true
unset SENTRY_DSN SENTRY_URL SENTRY_AUTH_TOKEN SENTRY_ORG SENTRY_PROJECT DEBUGINFOD_URLS
mkdir -p "$HOME"

# The logs: a crash of the host built with debug information, a thread's
# log from libotrace_mt, an ordinary log and a Windows crash log.
rm -rf "$work/crash" "$work/thread" "$work/logs"
mkdir -p "$work/crash" "$work/thread" "$work/logs"
{ (cd "$work/crash" && ASAN_OPTIONS=handle_segv=0 exec "$symbols_host") >/dev/null 2>&1; } 2>/dev/null || true
[ -f "$work/crash/errorlogs/errorlog00001.txt" ] || fail "$symbols_host left no crash log"
cp "$work/crash/errorlogs/errorlog00001.txt" "$work/logs/crash.txt"
(cd "$work/thread" && exec "$thread_host") >/dev/null 2>&1 || fail "$thread_host failed"
cp "$work/thread/errorlogs/errorlog00001.txt" "$work/logs/thread.txt"
printf 'Error:disk full: 42\n\nFunction trace:\nsave_file a.txt\nmain\n' >"$work/logs/ordinary.txt"
pe_module='Z:\nowhere\host.exe' pe_log=$work/logs/windows.txt
pe_exe=""
if command -v x86_64-w64-mingw32-gcc >/dev/null; then
  pe_exe=$work/pe_host.exe
  x86_64-w64-mingw32-gcc -O0 -g -Wl,--build-id -o "$pe_exe" "$pe_source" || fail "the MinGW build of $pe_source failed"
  pe_module="Z:$(tr / '\\' <<<"$pe_exe")"
  signature=$(x86_64-w64-mingw32-objdump -p "$pe_exe" | sed -n 's/.*format RSDS signature \([0-9a-f]*\) age \([0-9]*\).*/\1 \2/p')
  read -r guid age <<<"$signature"
  identity="pdb ${guid^^}$(printf '%X' "$age")"
else
  echo "(no MinGW-w64 cross compiler: the Windows log names a module that is not here)"
  identity="pdb 10B47764241A8505E7787BFEF24641381"
fi
printf 'Error:Crash: EXCEPTION_ACCESS_VIOLATION (writing address 0x0)\r\nAddress: 0x140001591\r\nThread: 312\r\n#0 0x140001591 %s+0x1591 main+0x11\r\nModule: %s %s\r\n\r\nFunction trace:\r\nmain\r\n' \
  "$pe_module" "$pe_module" "$identity" >"$pe_log"

receiver_pid=""
trap '[ -z "$receiver_pid" ] || { kill "$receiver_pid" 2>/dev/null; wait "$receiver_pid" 2>/dev/null; } || true' EXIT
rm -f "$work/port" "$work/requests.jsonl"
python3 "$receiver" "$work/port" "$work/requests.jsonl" --lifetime 240 &
receiver_pid=$!
for _ in $(seq 1 500); do [ -s "$work/port" ] && break; sleep 0.02; done
[ -s "$work/port" ] || fail "the receiver did not start"
export SENTRY_DSN="http://0123456789abcdef@127.0.0.1:$(cat "$work/port")/42"

# Prints the JSON value at a path of the event in envelope $1, e.g. exception.values.0.type.
event_value() {
  python3 - "$1" "$2" <<'EOF'
import json, sys
event = json.loads(open(sys.argv[1], "rb").read().split(b"\n")[2])
for key in sys.argv[2].split("."):
    event = event[int(key)] if isinstance(event, list) else event[key]
print(event if isinstance(event, str) else json.dumps(event))
EOF
}

sent=0
for log in "$work"/logs/*.txt; do
  name=$(basename "$log" .txt)
  envelope=$work/$name.envelope
  "$tool" --envelope --release "shop@1.2" "$log" >"$envelope" || fail "otrace-report failed on $log"
  # The event without debug_meta, in an envelope of its own.
  python3 - "$envelope" "$work/$name.checked" <<'EOF'
import json, sys
header, item, payload = open(sys.argv[1], "rb").read().split(b"\n")[:3]
event = json.loads(payload)
event.pop("debug_meta", None)
payload = json.dumps(event, separators=(",", ":")).encode()
item = json.dumps({"type": "event", "length": len(payload)}).encode()
open(sys.argv[2], "wb").write(header + b"\n" + item + b"\n" + payload + b"\n")
EOF
  "$cli" send-envelope "$work/$name.checked" >"$work/$name.cli.txt" 2>&1 ||
    fail "sentry-cli refused the event of $log: $(cat "$work/$name.cli.txt")"
  "$cli" send-envelope --raw "$envelope" >"$work/$name.cli-raw.txt" 2>&1 ||
    fail "sentry-cli could not send the envelope of $log: $(cat "$work/$name.cli-raw.txt")"
  sent=$((sent + 2))
done
got=$(wc -l <"$work/requests.jsonl")
[ "$got" -eq "$sent" ] || fail "the receiver got $got requests, expected $sent"
# The envelopes sent whole arrived byte for byte.
python3 - "$work/requests.jsonl" "$work"/*.envelope <<'EOF' || fail "an envelope sent with --raw did not arrive as it was"
import json, sys
bodies = [json.loads(line)["body"] for line in open(sys.argv[1], encoding="utf-8")]
for name in sys.argv[2:]:
    text = open(name, encoding="utf-8").read()
    assert text in bodies, name
EOF

# The debug ids are the ones sentry-cli reads from the files themselves.
check_ids() {
  local file=$1 envelope=$2 image=$3 output want_debug want_code
  output=$("$cli" debug-files check "$file") || fail "sentry-cli debug-files check $file failed: $output"
  want_debug=$(sed -n 's/^ *> Debug ID: *//p' <<<"$output" | head -n 1)
  want_code=$(sed -n 's/^ *Code ID: *//p' <<<"$output" | head -n 1)
  [ -n "$want_debug" ] || fail "sentry-cli named no debug id for $file: $output"
  local debug_id code_id
  debug_id=$(event_value "$envelope" "debug_meta.images.$image.debug_id")
  code_id=$(event_value "$envelope" "debug_meta.images.$image.code_id")
  [ "$debug_id" = "$want_debug" ] || fail "debug_id of $file is $debug_id, sentry-cli says $want_debug"
  [ "$code_id" = "$want_code" ] || fail "code_id of $file is $code_id, sentry-cli says $want_code"
  echo "$file: debug id $debug_id, code id $code_id, as sentry-cli reads them"
}
check_ids "$symbols_host" "$work/crash.envelope" 0
[ -z "$pe_exe" ] || check_ids "$pe_exe" "$work/windows.envelope" 0
echo "passed: sentry-cli $version took $((sent / 2)) envelopes"
