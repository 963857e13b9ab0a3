#!/usr/bin/env bash
# Builds the library, runs the example host in a scratch folder and shows
# the error log it wrote. It needs only cmake, make and g++; the packages the
# tests need too are installed where the system offers them, so that one
# install covers both README commands.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/as-owner.sh

if [ -z "${OTRACE_DEPS_CHECKED:-}" ]; then
  scripts/ensure-deps.sh --readme cmake make g++
fi
as_owner "$PWD/scripts/demo.sh" "$@"
check_writable build build/release
mkdir -p build/release
if ! cmake --preset release >build/release/configure.log 2>&1; then
  echo "configure failed; the end of build/release/configure.log:" >&2
  tail -n 40 build/release/configure.log >&2
  exit 1
fi
cmake --build --preset release --target otrace_demo_host -j"$(nproc)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
host="$PWD/build/release/examples/otrace_demo_host"
(cd "$scratch" && "$host")
for log in "$scratch"/errorlogs/*.txt; do
  echo "--- errorlogs/${log##*/} ---"
  cat "$log"
done
