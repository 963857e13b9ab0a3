#!/usr/bin/env bash
# Builds the library, runs the example host in a scratch folder and shows
# the error log it wrote.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/ensure-deps.sh --readme
cmake --preset release >/dev/null
cmake --build --preset release --target otrace_demo_host -j"$(nproc)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
host="$PWD/build/release/examples/otrace_demo_host"
(cd "$scratch" && "$host")
for log in "$scratch"/errorlogs/*.txt; do
  echo "--- errorlogs/${log##*/} ---"
  cat "$log"
done
