#!/usr/bin/env bash
# Usage: skip-reasons.sh BUILD_DIR CTEST_OUTPUT
# Lists each test that CTest's last run in BUILD_DIR skipped, with the reason
# the test gave, one line each; prints nothing when none was skipped.
# CTEST_OUTPUT is what that run printed: its "(Skipped)" lines name the
# tests. The reason comes from the test's own output in CTest's log:
# GoogleTest's line after "Skipped", the "skipped: ..." line of a test that
# is skipped at configure time, or else the test's last line of output.
set -euo pipefail
log="$1/Testing/Temporary/LastTest.log"
[ -f "$log" ] && [ -f "$2" ] || exit 0
awk '
  function base(s) { sub(/  # .*$/, "", s); return s }
  FNR == NR {
    if ($0 ~ /\(Skipped\)$/) {
      line = $0
      sub(/^[ \t]*[0-9]+ - /, "", line); sub(/ \(Skipped\)$/, "", line)
      wanted[base(line)] = 1; order[++count] = base(line)
    }
    next
  }
  /^[0-9]+\/[0-9]+ Testing: / { sub(/^[0-9]+\/[0-9]+ Testing: /, ""); name = base($0); in_output = 0; next }
  name == "" || !(name in wanted) { next }
  /^Output:$/ { in_output = 1; getline; next }
  /^<end of output>$/ { in_output = 0; if (!(name in reason)) reason[name] = last; last = ""; next }
  !in_output { next }
  after_mark { if ($0 != "") reason[name] = $0; after_mark = 0; next }
  /: Skipped$/ { after_mark = 1; next }
  /^skipped: / { reason[name] = substr($0, 10); next }
  $0 != "" && $0 !~ /^\[/ { last = $0 }
  END {
    for (i = 1; i <= count; ++i) {
      n = order[i]
      r = (n in reason && reason[n] != "") ? reason[n] : "(no reason given)"
      printf "  skipped: %s: %s\n", n, r
    }
  }
' "$2" "$log"
