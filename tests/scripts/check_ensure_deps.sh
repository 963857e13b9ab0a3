#!/usr/bin/env bash
# scripts/ensure-deps.sh against made-up systems, as a user: stand-ins for
# dpkg-query, apt-cache and id say what is installed and what is offered.
# It must ask for packages the system offers only (the newest LLVM from 14
# to 22, or llvm-dev), stop only for a needed package, and say in one line
# what it leaves out.
# Usage: check_ensure_deps.sh SOURCE_DIR SCRATCH_DIR
set -euo pipefail
source_dir=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch/bin"
cat >"$scratch/bin/dpkg-query" <<'STUB'
#!/bin/sh
# dpkg-query -W -f='${Status}' PACKAGE
for package in $STUB_INSTALLED; do
  [ "$package" = "$3" ] && { printf "install ok installed"; exit 0; }
done
exit 1
STUB
cat >"$scratch/bin/apt-cache" <<'STUB'
#!/bin/sh
# apt-cache policy [PACKAGE]; without a package, the package files, which
# list no Packages file before the first apt-get update (STUB_NO_LISTS).
if [ $# -eq 1 ]; then
  printf 'Package files:\n 100 /var/lib/dpkg/status\n     release a=now\n'
  [ -n "${STUB_NO_LISTS:-}" ] || printf ' 500 http://deb.debian.org/debian trixie/main amd64 Packages\n'
  exit 0
fi
printf '%s:\n' "$2"
for package in $STUB_OFFERED; do
  [ "$package" = "$2" ] && { printf '  Installed: (none)\n  Candidate: 1.0-1\n'; exit 0; }
done
printf '  Installed: (none)\n  Candidate: (none)\n'
STUB
printf '#!/bin/sh\necho 1000\n' >"$scratch/bin/id"
chmod +x "$scratch/bin/"*

base="cmake make g++ binutils file"
readme="libgtest-dev pkg-config dpkg-dev python3 libdebuginfod-dev debuginfod libcurl4-openssl-dev nlohmann-json3-dev"
failures=0
# check LABEL INSTALLED OFFERED EXIT EXPECTED-LINE-REGEX [UNWANTED-REGEX] -- ARGUMENTS...
# OFFERED "no lists": apt's package lists are empty (no apt-get update yet).
check() {
  local label=$1 installed=$2 offered=$3 exit_wanted=$4 wanted=$5 unwanted=$6 no_lists=
  shift 7
  [ "$offered" != "no lists" ] || { offered=; no_lists=1; }
  local output status=0
  output=$(PATH="$scratch/bin:$PATH" STUB_INSTALLED="$installed" STUB_OFFERED="$offered" STUB_NO_LISTS="$no_lists" \
    "$source_dir/scripts/ensure-deps.sh" "$@" 2>&1) || status=$?
  if [ "$status" -ne "$exit_wanted" ] || ! grep -Eq -- "$wanted" <<<"$output" ||
     { [ -n "$unwanted" ] && grep -Eq -- "$unwanted" <<<"$output"; }; then
    echo "FAIL $label: exit $status (wanted $exit_wanted), output:"
    echo "$output" | sed 's/^/  | /'
    failures=$((failures + 1))
  else
    echo "ok   $label"
  fi
}

debian13="$base $readme llvm-17-dev llvm-18-dev llvm-19-dev llvm-22-dev llvm-dev"
debian12="$base $readme llvm-13-dev llvm-14-dev llvm-15-dev llvm-16-dev llvm-19-dev llvm-dev"

check "nothing installed on Debian 13: the one command, with the LLVM it has" \
  "" "$debian13" 1 "as root: apt-get update && apt-get install .* cmake make g\+\+ .*llvm-22-dev" "llvm-14-dev" \
  -- --readme cmake make g++
check "the demo's packages there: only a line for the rest, and on" \
  "cmake make g++" "$debian13" 0 "^Not installed, so the builds leave out what needs them: .*llvm-22-dev" \
  "Missing Debian packages" -- --readme cmake make g++
check "all there on Debian 12, with its LLVM 14: nothing to say" \
  "$base $readme llvm-14-dev" "$debian12" 0 "^$" "." -- --readme cmake make g++ libgtest-dev
check "a package the system lacks is left out, in one line" \
  "cmake make g++" "$base pkg-config llvm-dev" 0 "^Not offered by this system, left out: .*nlohmann-json3-dev" \
  "install .*nlohmann-json3-dev" -- --readme cmake make g++
check "no llvm-N-dev offered: the distribution's llvm-dev" \
  "cmake make g++" "$base $readme llvm-dev" 0 "install .*llvm-dev" "llvm-[0-9]+-dev" -- --readme cmake make g++
check "the tools asked for with no LLVM at all: a stop that says so" \
  "cmake make g++" "$base $readme" 1 "offers no LLVM from 14 to 22" "" -- --tools cmake make g++
check "a needed package the system lacks: a stop that names it" \
  "" "make g++" 1 "offers no Debian package cmake" "" -- cmake make g++
check "empty package lists (no apt-get update yet): the one command, with llvm-dev" \
  "" "no lists" 1 "as root: apt-get update && apt-get install .* cmake make g\+\+ .*nlohmann-json3-dev.* llvm-dev" \
  "offers no|Not offered|llvm-[0-9]+-dev" -- --readme cmake make g++

[ "$failures" -eq 0 ] || { echo "$failures of the cases failed"; exit 1; }
echo "ensure-deps.sh asks for what each system offers"
