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
#   frame_rules       logs written by hand from a real one: frame #0 and a
#                     frame a signal interrupted looked up at their own
#                     address (at a function's first byte too), frames found
#                     by scanning and runs of frames ("#1..#3") as return
#                     addresses
#   c_library_hint    the C library read without debug information (a copy
#                     under another build id, which no debug folder holds):
#                     its frame reads ??, and one line on standard error says
#                     what would name it, once for two logs; the same file
#                     under another library's name, and a log without it,
#                     give no such line
#   pe_read           SOURCE is pe_host.c, built for Windows with the MinGW-w64
#                     cross compiler (MINGW_CC) and read, not run: a Wine-style
#                     log by hand, the offsets from the load address (HOST: -)
#   wine              HOST is a MinGW build, run by EMULATOR (scripts/wine-run.sh);
#                     its log has Z:\ paths and CR/LF line ends
# READELF, OBJCOPY, STRIP and NM may name the binutils to use; README, the
# README that shows what the tool prints.
set -euo pipefail
case_name=$1 tool=$2 host=$3 source=$4 work=$5/$1
readelf=${READELF:-readelf} objcopy=${OBJCOPY:-objcopy} strip=${STRIP:-strip} nm=${NM:-nm}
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

# The line the tool prints beneath the first frame line that starts with $2.
note_after() {
  awk -v start="$2" 'index($0, start) == 1 { getline note; sub(/\r$/, "", note); print note; exit }' "$1"
}

# The place otrace-symbolize names: "FUNCTION at SOURCE:LINE", the line by
# its marker.
place() {
  printf '    %s at %s:%s' "$1" "$source" "$(line_of "$2")"
}

# Runs the tool on $1 and checks the line beneath the frame line that
# starts with $2.
expect_note() {
  local log=$1 frame=$2 want=$3 why=$4 output=$work/output.txt got
  "$tool" "$log" >"$output" || fail "otrace-symbolize failed on $log"
  got=$(note_after "$output" "$frame")
  [ "$got" = "$want" ] || fail "$why: beneath \"$frame\" the tool printed
$got
expected
$want
whole output:
$(cat "$output")"
}

frame_rules() {
  local log module start
  log=$(crash "$host")
  module=$(logged_module "$log")
  name_module "$log" "$module" "$host"
  start=$("$nm" "$host" | awk '$3 == "_ZN4shop12one_level_upEPi" { print $1 }' | sed 's/^0*//')
  [ -n "$start" ] || fail "$nm found no shop::one_level_up in $host"

  # Frame #0 holds the faulting instruction itself: at a function's first
  # byte it names that function, not the one before it.
  sed "s|^#0 .*|#0 0x$start $module+0x$start _ZN4shop12one_level_upEPi+0x0|" "$log" >"$work/first-byte.txt"
  expect_note "$work/first-byte.txt" "#0 " "$(place 'shop::one_level_up(int*)' 'start of one_level_up')" \
    "frame #0 at a function's first byte"

  # A frame a signal interrupted holds its instruction too, wherever it is.
  sed "s|^#1 .*|#1 0x$start $module+0x$start _ZN4shop12one_level_upEPi+0x0 (interrupted)|" "$log" \
    >"$work/interrupted-first-byte.txt"
  expect_note "$work/interrupted-first-byte.txt" "#1 " "$(place 'shop::one_level_up(int*)' 'start of one_level_up')" \
    "an interrupted frame at a function's first byte"
  sed '/^#1 /s/$/ (interrupted)/' "$log" >"$work/interrupted.txt"
  expect_note "$work/interrupted.txt" "#1 " "$(place 'shop::one_level_up(int*)' 'after call')" \
    "an interrupted frame, looked up where it stopped"
  # Without the mark the same first byte is a return address: the byte
  # before it is another function's.
  sed "s|^#1 .*|#1 0x$start $module+0x$start _ZN4shop12one_level_upEPi+0x0|" "$log" >"$work/return-first-byte.txt"
  "$tool" "$work/return-first-byte.txt" >"$work/output.txt" || fail "otrace-symbolize failed"
  case "$(note_after "$work/output.txt" "#1 ")" in
    "    shop::one_level_up(int*) "*) fail "a return address at a function's first byte was looked up as it is: $(cat "$work/output.txt")" ;;
  esac

  # Frames found by scanning the stack are return addresses.
  sed -E '/^#[12] /s/$/ (found by scanning)/' "$log" >"$work/scanned.txt"
  "$tool" "$work/scanned.txt" >"$work/output.txt" || fail "otrace-symbolize failed"
  expect_frames "$work/output.txt" "frames found by scanning"

  # A run of identical frames is one line, read like any frame, whatever
  # marks it carries.
  sed -E -e 's/^#1 (.*)$/#1..#3 \1 (3 times)/' -e 's/^#2 (.*)$/#4..#5 \1 (replaced on disk) (found by scanning) (2 times)/' \
    "$log" >"$work/runs.txt"
  expect_note "$work/runs.txt" "#1..#3 " "$(place 'shop::one_level_up(int*)' call)" "a run of frames"
  expect_note "$work/runs.txt" "#4..#5 " "$(place main "main's call")" "a run of frames with marks"
}

c_library_hint() {
  local log libc
  log=$(crash "$host")
  libc=$(awk '/^#[0-9]+ / && $3 ~ /\/libc\.so[^\/]*\+0x/ { sub(/\+0x[0-9a-f]+$/, "", $3); print $3; exit }' "$log")
  [ -n "$libc" ] || fail "the crash log has no frame in the C library: $(cat "$log")"
  # A copy of the C library under another build id: the debug files of the
  # system's own (libc6-dbg) do not fit it, so only its symbol table is read.
  local id=0123456789abcdef0123456789abcdef01234567
  {
    printf '\x04\x00\x00\x00\x14\x00\x00\x00\x03\x00\x00\x00GNU\x00'
    printf '\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67'
  } >"$work/build-id.note"
  rm -rf "$work/lib"
  mkdir -p "$work/lib"
  local copy=$work/lib/$(basename "$libc")
  "$objcopy" --update-section .note.gnu.build-id="$work/build-id.note" "$libc" "$copy" ||
    fail "$objcopy could not give $libc another build id"
  [ "$(build_id "$copy")" = "$id" ] || fail "the copy of $libc has build id $(build_id "$copy")"
  grep -v -F "Module: $libc " "$log" | sed "s|$libc+|$copy+|" >"$work/bare-libc.txt"
  echo "Module: $copy build-id $id" >>"$work/bare-libc.txt"

  local output=$work/output.txt errors=$work/errors.txt want
  "$tool" "$work/bare-libc.txt" "$work/bare-libc.txt" >"$output" 2>"$errors" || fail "otrace-symbolize failed"
  # The frame the symbol table does not name (the C library's start-up code
  # calling main).
  grep -q -x '    ??' "$output" || fail "no frame of the C library reads ??: $(cat "$output")"
  want="otrace-symbolize: $copy has no debug information here: install libc6-dbg, or set DEBUGINFOD_URLS (Debian's server: https://debuginfod.debian.net), to name its frames"
  [ "$(cat "$errors")" = "$want" ] || fail "on standard error:
$(cat "$errors")
expected the one line
$want"
  # The README shows the line as it is printed.
  if [ -n "${README:-}" ]; then
    grep -q -x -F "${want/"$copy"//usr/lib/x86_64-linux-gnu/libc.so.6}" "$README" ||
      fail "$README does not show the line as printed: $want"
  fi

  # The same file named as another library is none of the C library's.
  mv "$copy" "$work/lib/libshop.so.1"
  sed "s|$copy|$work/lib/libshop.so.1|" "$work/bare-libc.txt" >"$work/other-library.txt"
  "$tool" "$work/other-library.txt" >"$output" 2>"$errors" || fail "otrace-symbolize failed"
  grep -q -x '    ??' "$output" || fail "the other library's frame was named: $(cat "$output")"
  [ ! -s "$errors" ] || fail "another library without debug information gave: $(cat "$errors")"

  # No frame in the C library, nothing said.
  grep -v -F "$copy" "$work/bare-libc.txt" >"$work/no-libc.txt"
  "$tool" "$work/no-libc.txt" >"$output" 2>"$errors" || fail "otrace-symbolize failed"
  [ ! -s "$errors" ] || fail "a log without the C library gave: $(cat "$errors")"
}

# A MinGW-built program, read as the log of a Wine crash names it: CR LF
# line ends, a Z:\ path, offsets from the load address and the module's
# time stamp and image size. Nothing of it runs.
pe_read() {
  local cc=${MINGW_CC:-x86_64-w64-mingw32-gcc}
  command -v "$cc" >/dev/null ||
    { echo "skipped: no MinGW-w64 cross compiler $cc (Debian: gcc-mingw-w64-x86-64; scripts/ci-windows.sh installs it)"; exit 0; }
  local prefix=${cc%gcc} exe=$work/pe_host.exe
  rm -f "$exe"
  "$cc" -O0 -g -o "$exe" "$source" || fail "$cc could not build $source"
  local base leaf caller return_address
  base=$("${prefix}objdump" -p "$exe" | awk '$1 == "ImageBase" { print $2 }')
  leaf=$("${prefix}nm" "$exe" | awk '$3 == "leaf" { print $1 }')
  return_address=$("${prefix}objdump" -d --no-show-raw-insn "$exe" |
    awk '/<caller>:$/ { inside = 1 } inside && called && !found { sub(/:$/, "", $1); print $1; found = 1 }
           inside && /call.*<leaf>/ { called = 1 }')
  [ -n "$base" ] && [ -n "$leaf" ] && [ -n "$return_address" ] ||
    fail "no image base, leaf or return address in $exe (\"$base\", \"$leaf\", \"$return_address\")"
  local windows_path pe stamp size
  windows_path="Z:$(tr / '\\' <<<"$exe")"
  pe=$(le32 "$exe" 60)
  stamp=$(le32 "$exe" $((pe + 8)))
  size=$(le32 "$exe" $((pe + 24 + 56)))
  {
    printf 'Error:Crash: EXCEPTION_ACCESS_VIOLATION (writing address 0x0)\r\n'
    printf 'Address: 0x%x\r\nThread: 7\r\n' $((0x$leaf))
    printf '#0 0x%x %s+0x%x leaf+0x0\r\n' $((0x$leaf)) "$windows_path" $((0x$leaf - 0x$base))
    printf '#1 0x%x %s+0x%x caller+0x9\r\n' $((0x$return_address)) "$windows_path" $((0x$return_address - 0x$base))
    printf 'Module: %s image %08X%x\r\n\r\nFunction trace:\r\nmain\r\n' "$windows_path" "$stamp" "$size"
  } >"$work/pe-log.txt"
  expect_note "$work/pe-log.txt" "#0 " "$(place leaf leaf)" "frame #0 of a PE module"
  expect_note "$work/pe-log.txt" "#1 " "$(place caller call)" "frame #1 of a PE module"
  if grep -q -v $'\r$' "$work/output.txt"; then fail "a line without CR in the output: $(cat "$work/output.txt")"; fi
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
  frame_rules) frame_rules ;;
  c_library_hint) c_library_hint ;;
  pe_read) pe_read ;;
  wine) wine_case ;;
  *) fail "unknown case $case_name" ;;
esac
echo "passed: $case_name"
