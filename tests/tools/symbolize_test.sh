#!/usr/bin/env bash
# otrace-symbolize over a real crash log: symbols_host.cpp, built with debug
# information, crashes in a scratch folder, and the tool must name the
# inlined store and its caller for frame #0, and the calls' own lines for
# frames #1 and #2, C++ names demangled.
#
# Usage: symbolize_test.sh CASE TOOL HOST SOURCE WORK
#   from_path         the module file at the logged path; the same log with
#                     CR/LF line ends; a log naming another build
#   build_id_folder   the host stripped and moved away, its debug file in a
#                     --debug-dir folder
#   debuginfod        the same, the debug file served by a debuginfod server
#                     that the test starts, reached on 127.0.0.1
#   wine              HOST is a MinGW build, run by EMULATOR (scripts/wine-run.sh);
#                     its log has Z:\ paths and CR/LF line ends
# READELF, OBJCOPY and STRIP may name the binutils to use.
set -euo pipefail
case_name=$1 tool=$2 host=$3 source=$4 work=$5/$1
readelf=${READELF:-readelf} objcopy=${OBJCOPY:-objcopy} strip=${STRIP:-strip}
# Only the servers this test starts are asked.
unset DEBUGINFOD_URLS

fail() { echo "FAIL: $*" >&2; exit 1; }

line_of() {
  local number
  number=$(grep -n -F "/* line: $1 */" "$source" | cut -d: -f1)
  [ -n "$number" ] || fail "no marker \"line: $1\" in $source"
  echo "$number"
}

build_id() {
  "$readelf" -n "$1" | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p'
}

# Runs the host binary $1 in a fresh folder; it must die of SIGSEGV and
# leave one log, whose path is printed.
crash() {
  rm -rf "$work/run"
  mkdir -p "$work/run"
  local status=0
  (cd "$work/run" && exec "$1") >"$work/host-output.txt" 2>&1 || status=$?
  [ "$status" -eq 139 ] || fail "$1 ended with status $status, expected SIGSEGV: $(cat "$work/host-output.txt")"
  [ -f "$work/run/errorlogs/errorlog00001.txt" ] || fail "$1 left no errorlogs/errorlog00001.txt"
  echo "$work/run/errorlogs/errorlog00001.txt"
}

# The log must name the module's identity. While the crash log has no such
# line of its own, the test adds it from the binary, the way it would read.
name_module() {
  local log=$1 module=$2 binary=$3
  grep -q -F "Module: $module " "$log" && return 0
  local id
  id=$(build_id "$binary")
  [ -n "$id" ] || fail "$binary has no build id"
  [ -z "$(tail -c 1 "$log")" ] || echo >>"$log"
  echo "Module: $module build-id $id" >>"$log"
}

# The two lines after frame #0's, and the line after frames #1 and #2.
expect_frames() {
  local output=$1 file=$2
  local want got
  want=$(printf '    store at %s:%s\n    inlined into shop::crash_here(int*) at %s:%s\n    shop::one_level_up(int*) at %s:%s\n    main at %s:%s' \
    "$source" "$(line_of store)" "$source" "$(line_of 'inlined store')" \
    "$source" "$(line_of call)" "$source" "$(line_of "main's call")")
  got=$(awk '/^#0 / { getline a; getline b; print a; print b } /^#[12] / { getline a; print a }' "$output" | tr -d '\r')
  [ "$got" = "$want" ] || fail "$file: the frames read
$got
expected
$want
whole output:
$(cat "$output")"
}

# Frame #0's module as the log gives it: a long path keeps only its end.
logged_module() {
  awk '/^#0 0x/ { sub(/\r$/, ""); sub(/^#0 0x[0-9a-f]+ /, ""); if (match($0, /\+0x[0-9a-f]+( |$)/)) print substr($0, 1, RSTART - 1); exit }' "$1"
}

# Frame #0 lies in the module at $2, as the log names it (its end, if cut).
expect_module_frames() {
  local module
  module=$(logged_module "$1")
  case "$module" in
    "$2") ;;
    ...*) [ "${2%"${module#...}"}" != "$2" ] || fail "frame #0 lies in $module, expected $2: $(cat "$1")" ;;
    *) fail "frame #0 lies in \"$module\", expected $2: $(cat "$1")" ;;
  esac
}

from_path() {
  local log output
  log=$(crash "$host")
  expect_module_frames "$log" "$host"
  output=$work/output.txt
  "$tool" "$log" >"$output" || fail "otrace-symbolize failed"
  expect_frames "$output" "the module at its path, the log naming no build"
  # The log itself comes through unchanged, its lines in order.
  [ "$(grep -v '^    ' "$output")" = "$(cat "$log")" ] ||
    fail "the log's own lines changed: $(diff <(grep -v '^    ' "$output") "$log")"

  name_module "$log" "$host" "$host"
  "$tool" <"$log" >"$output" || fail "otrace-symbolize failed on standard input"
  expect_frames "$output" "the module at its path, its build id matching"

  # CR/LF line ends: read, and kept on the lines the tool adds.
  sed 's/$/\r/' "$log" >"$work/crlf.txt"
  "$tool" "$work/crlf.txt" >"$output" || fail "otrace-symbolize failed on CR/LF"
  expect_frames "$output" "a log with CR/LF line ends"
  if grep -q -v $'\r$' "$output"; then fail "a line without CR in the CR/LF output: $(grep -n -v $'\r$' "$output")"; fi

  # Another build at the path: said once, and the other modules still resolve.
  sed "s|^Module: $host build-id .*|Module: $host build-id 00112233445566778899aabbccddeeff00112233|" "$log" >"$work/other.txt"
  "$tool" "$work/other.txt" >"$output" || fail "otrace-symbolize failed on another build"
  local said
  said=$(grep -c -F "    no debug information for $host: $host is another build" "$output" || true)
  [ "$said" = 1 ] || fail "another build at the path was said $said times, expected once: $(cat "$output")"
  awk '/^#[0-9]+ .*libc\.so[^ ]*\+0x/ { getline a; print a; exit }' "$output" | grep -q '^    [^ ]' ||
    fail "the C library's frame is not resolved beside a module that is not found: $(cat "$output")"
}

# Copies the host to bin/, crashes it there, keeps its debug information in
# a .build-id folder below $1, then strips it and moves it away.
stripped_host_log() {
  local folder=$1
  rm -rf "$work/bin" "$work/away" "$folder"
  mkdir -p "$work/bin" "$work/away"
  local copy=$work/bin/$(basename "$host")
  cp "$host" "$copy"
  local log
  log=$(crash "$copy")
  expect_module_frames "$log" "$copy"
  name_module "$log" "$(logged_module "$log")" "$copy"
  local id
  id=$(build_id "$copy")
  mkdir -p "$folder/.build-id/${id:0:2}"
  "$objcopy" --only-keep-debug "$copy" "$folder/.build-id/${id:0:2}/${id:2}.debug"
  "$strip" "$copy"
  mv "$copy" "$work/away/"
  echo "$log"
}

build_id_folder() {
  local log output
  log=$(stripped_host_log "$work/debug")
  output=$work/output.txt
  "$tool" --debug-dir "$work/nothing-here" --debug-dir "$work/debug" "$log" >"$output" ||
    fail "otrace-symbolize failed"
  expect_frames "$output" "the debug file in a build-id folder"

  "$tool" "$log" >"$output" || fail "otrace-symbolize failed without --debug-dir"
  grep -q -F "    no debug information for $(logged_module "$log"): " "$output" ||
    fail "a module found nowhere is not said so: $(cat "$output")"
}

# The server is started in a network namespace of its own where one can be
# made, so that it listens on that namespace's loopback alone; the client
# reaches it on 127.0.0.1 either way.
debuginfod_case() {
  command -v debuginfod >/dev/null && command -v debuginfod-find >/dev/null ||
    { echo "skipped: debuginfod and debuginfod-find are not installed (Debian: debuginfod)"; exit 0; }
  if [ -z "${OTRACE_IN_NAMESPACE:-}" ] && unshare -rn true 2>/dev/null && command -v ip >/dev/null; then
    OTRACE_IN_NAMESPACE=1 exec unshare -rn bash -c 'ip link set lo up && exec bash "$0" "$@"' \
      "$0" "$case_name" "$tool" "$host" "$source" "$(dirname "$work")"
  fi
  local log output id
  log=$(stripped_host_log "$work/served")
  id=$(build_id "$work/away/$(basename "$host")")
  server_pid=""
  trap '[ -z "$server_pid" ] || { kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; } || true' EXIT
  local port ready=""
  for attempt in 1 2 3 4 5; do
    port=$((20000 + (RANDOM % 20000)))
    rm -f "$work/index.sqlite"*
    debuginfod -F -p "$port" -d "$work/index.sqlite" -c 1 -t 0 -g 0 "$work/served" >"$work/server-$attempt.txt" 2>&1 &
    server_pid=$!
    # Bounded wait for the index to hold the file: 30 s per start.
    for tick in $(seq 1 60); do
      kill -0 "$server_pid" 2>/dev/null || break
      rm -rf "$work/probe-cache"
      if DEBUGINFOD_URLS=http://127.0.0.1:$port DEBUGINFOD_CACHE_PATH=$work/probe-cache DEBUGINFOD_TIMEOUT=5 \
        debuginfod-find debuginfo "$id" >/dev/null 2>&1; then
        ready=yes
        break
      fi
      sleep 0.5
    done
    [ -n "$ready" ] && break
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  done
  [ -n "$ready" ] || fail "no debuginfod server came up: $(cat "$work"/server-*.txt)"

  output=$work/output.txt
  rm -rf "$work/cache"
  DEBUGINFOD_URLS=http://127.0.0.1:$port DEBUGINFOD_CACHE_PATH=$work/cache DEBUGINFOD_TIMEOUT=10 \
    "$tool" "$log" >"$output" || fail "otrace-symbolize failed"
  expect_frames "$output" "the debug file from a debuginfod server"
}

wine_case() {
  [ -n "${EMULATOR:-}" ] || fail "EMULATOR is not set"
  rm -rf "$work/run"
  mkdir -p "$work/run"
  # Wine ends the crashed host with the exception's code, which says little
  # once cut to a shell status: the log is what counts.
  (cd "$work/run" && exec "$EMULATOR" "$host") >"$work/host-output.txt" 2>&1 || true
  local log=$work/run/errorlogs/errorlog00001.txt output=$work/output.txt
  [ -f "$log" ] || fail "$host left no errorlogs/errorlog00001.txt: $(cat "$work/host-output.txt")"
  case "$(logged_module "$log")" in
    [A-Za-z]:\\*) ;;
    *) fail "frame #0 names no Windows path: $(cat "$log")" ;;
  esac
  "$tool" "$log" >"$output" || fail "otrace-symbolize failed"
  expect_frames "$output" "a Wine crash log"

  # The module named by its PE time stamp and image size: the same build
  # resolves, another is refused. The log's own module lines are taken out
  # first, so that only the line under test names the module.
  local module pe stamp size
  module=$(logged_module "$log")
  grep -v '^Module: ' "$log" >"$work/bare.txt" || true
  log=$work/bare.txt
  pe=$(le32 "$host" 60)
  stamp=$(le32 "$host" $((pe + 8)))
  size=$(le32 "$host" $((pe + 24 + 56)))
  [ -z "$(tail -c 1 "$log")" ] || printf '\r\n' >>"$log"
  cp "$log" "$work/named.txt"
  printf 'Module: %s image %08x%x\r\n' "$module" "$stamp" "$size" >>"$work/named.txt"
  "$tool" "$work/named.txt" >"$output" || fail "otrace-symbolize failed"
  expect_frames "$output" "a Wine crash log naming the module's image"
  cp "$log" "$work/other.txt"
  printf 'Module: %s image %08x%x\r\n' "$module" $((stamp ^ 1)) "$size" >>"$work/other.txt"
  "$tool" "$work/other.txt" >"$output" || fail "otrace-symbolize failed"
  grep -q -F "is another build (the log gives image " "$output" ||
    fail "another build of the .exe was not refused: $(cat "$output")"

  # By its CodeView record, keyed as symbol servers key it: the GUID as its
  # fields print (as objdump prints it), then the age.
  [ -n "${OBJDUMP:-}" ] || return 0
  local signature age key
  read -r signature age < <("$OBJDUMP" -p "$host" | sed -n 's/.*format RSDS signature \([0-9a-f]*\) age \([0-9]*\).*/\1 \2/p')
  [ ${#signature} = 32 ] || fail "$host has no CodeView record: $("$OBJDUMP" -p "$host" | grep -i codeview)"
  key=$signature$(printf '%x' "$age")
  cp "$log" "$work/named.txt"
  printf 'Module: %s pdb %s\r\n' "$module" "${key^^}" >>"$work/named.txt"
  "$tool" "$work/named.txt" >"$output" || fail "otrace-symbolize failed"
  expect_frames "$output" "a Wine crash log naming the module's CodeView signature and age"
  cp "$log" "$work/other.txt"
  printf 'Module: %s pdb %s2\r\n' "$module" "${key%?}" >>"$work/other.txt"
  "$tool" "$work/other.txt" >"$output" || fail "otrace-symbolize failed"
  grep -q -F "is another build (the log gives pdb " "$output" ||
    fail "another age of the .exe was not refused: $(cat "$output")"
}

# A little-endian 32-bit number at a byte offset of a file.
le32() {
  od -A n -t u4 -j "$2" -N 4 "$1" | tr -d ' '
}

mkdir -p "$work"
case "$case_name" in
  from_path) from_path ;;
  build_id_folder) build_id_folder ;;
  debuginfod) debuginfod_case ;;
  wine) wine_case ;;
  *) fail "unknown case $case_name" ;;
esac
echo "passed: $case_name"
