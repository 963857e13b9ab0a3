#!/usr/bin/env bash
# Usage: ensure-deps.sh [--readme] PACKAGE...
# Makes sure the Debian packages are installed.
#   --readme  adds every package that scripts/demo.sh and scripts/test.sh
#             need, so that one install covers both README commands.
# As root, installs what is missing; apt-get's output goes to
# build/apt-get.log and one line says what is being installed. As another
# user, prints the one command to run as root, and fails.
set -euo pipefail
cd "$(dirname "$0")/.."

# cmake, make and g++ build; GoogleTest runs the tests; binutils reads the
# library's symbols; pkg-config, dpkg-dev and file serve the consumer and
# package tests; otrace-symbolize reads debug information with LLVM and
# fetches it with libdebuginfod, and its tests start a debuginfod server.
readme_packages=(cmake make g++ libgtest-dev binutils pkg-config dpkg-dev file
  llvm-14-dev libdebuginfod-dev debuginfod)

wanted=()
for argument in "$@"; do
  if [ "$argument" = "--readme" ]; then
    wanted+=("${readme_packages[@]}")
  else
    wanted+=("$argument")
  fi
done

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    case " ${missing[*]} " in *" $package "*) ;; *) missing+=("$package") ;; esac
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages. Install them, then run this again:" >&2
  echo "  as root: apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

mkdir -p build
log="$PWD/build/apt-get.log"
echo "Installing Debian packages: ${missing[*]} (apt-get's output: build/apt-get.log)"
export DEBIAN_FRONTEND=noninteractive
# Wait for another apt run instead of failing on its lock.
if ! { apt-get -o DPkg::Lock::Timeout=900 update &&
       apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  echo "apt-get failed; the end of $log:" >&2
  tail -n 25 "$log" >&2
  exit 1
fi
