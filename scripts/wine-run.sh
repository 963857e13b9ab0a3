#!/bin/sh
# Runs a Windows program under Wine; the x86_64 cross build's test emulator.
# The caller points WINEPREFIX at a prefix of its own (the test preset uses
# one inside the build folder) and starts wineserver first, as
# scripts/ci-windows.sh does.
# Usage: wine-run.sh PROGRAM.exe [ARGS...]
set -eu
unset DISPLAY
export WINEDEBUG=-all
if [ -z "${WINEPREFIX:-}" ]; then
  echo "wine-run.sh: set WINEPREFIX to a prefix of its own" >&2
  exit 2
fi
# The 64-bit loader is called directly: Debian's /usr/bin/wine wants wine32,
# which a machine without 32-bit support cannot run.
if [ -n "${WINE:-}" ]; then
  loader=$WINE
elif command -v wine64 >/dev/null 2>&1; then
  loader=wine64
elif [ -x /usr/lib/wine/wine64 ]; then
  loader=/usr/lib/wine/wine64
else
  loader=wine
fi
exec "$loader" "$@"
