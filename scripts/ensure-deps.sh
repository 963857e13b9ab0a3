#!/usr/bin/env bash
# Usage: ensure-deps.sh [--readme] [--tools] PACKAGE...
# Makes sure the Debian packages are installed.
#   PACKAGE   needed: the script fails when one is missing and cannot be
#             installed.
#   --readme  adds, where this system offers them, the packages that
#             scripts/demo.sh and scripts/test.sh use beyond the ones they
#             name, so that one install covers both README commands. A
#             package the system does not offer is left out with one line;
#             the builds then leave out what needs it, and say so.
#   --tools   needs the tools' packages (otrace-symbolize, otrace-report).
# The LLVM is the llvm-N-dev already installed (N from 14 to 22), else the
# newest of those the system offers, else its llvm-dev (also when apt's
# package lists are empty, before any apt-get update).
# As root, installs what is missing; apt-get's output goes to
# build/apt-get.log and one line says what is being installed. As another
# user, prints the one command to run as root and fails if a needed package
# is missing; with only wanted ones missing, says so in one line and goes on.
set -euo pipefail
cd "$(dirname "$0")/.."

# binutils reads the library's symbols; pkg-config, dpkg-dev and file serve
# the consumer and package tests; python3 serves the tools' tests.
readme_packages=(cmake make g++ libgtest-dev binutils pkg-config dpkg-dev file python3)
# otrace-symbolize reads debug information with LLVM and fetches it with
# libdebuginfod, and its tests start a debuginfod server; otrace-report
# sends with libcurl and writes JSON with nlohmann-json.
tools_packages=(LLVM libdebuginfod-dev debuginfod libcurl4-openssl-dev nlohmann-json3-dev)

needed=()
wanted=()
for argument in "$@"; do
  case $argument in
    --readme) wanted+=("${readme_packages[@]}" "${tools_packages[@]}") ;;
    --tools) needed+=("${tools_packages[@]}") ;;
    -*) echo "ensure-deps.sh: unknown option $argument" >&2; exit 2 ;;
    *) needed+=("$argument") ;;
  esac
done

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}
# Whether apt's package lists say what the system offers. A system where
# apt-get update never ran (a container image) has none, so that nothing
# it lacks looks offered; every command printed starts with apt-get update,
# and apt then says itself what is not there.
lists_known=1
note_lists() {
  lists_known=1
  apt-cache policy 2>/dev/null | grep -q ' Packages$' || lists_known=0
}
# Whether apt can install the package: it has a candidate version, or the
# package lists are not there to tell.
offered() {
  local candidate
  [ "$lists_known" -eq 1 ] || return 0
  candidate=$(apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: //p')
  [ -n "$candidate" ] && [ "$candidate" != "(none)" ]
}
# The LLVM development package to use: prints its name, or nothing when the
# system offers none.
llvm_package() {
  local version
  for version in $(seq 22 -1 14); do
    installed "llvm-$version-dev" && { echo "llvm-$version-dev"; return; }
  done
  [ "$lists_known" -eq 1 ] || { echo llvm-dev; return; }
  for version in $(seq 22 -1 14); do
    offered "llvm-$version-dev" && { echo "llvm-$version-dev"; return; }
  done
  if offered llvm-dev; then echo llvm-dev; fi
}

# What is missing, each once; LLVM stands for llvm_package's choice. A name
# in both lists is needed.
missing_needed=()
missing_wanted=()
llvm_missing=none
add_missing() {
  local kind=$1 package=$2
  if [ "$package" = LLVM ]; then
    [ "$llvm_missing" = needed ] || llvm_missing=$kind
    return
  fi
  installed "$package" && return
  case " ${missing_needed[*]} ${missing_wanted[*]} " in *" $package "*) return ;; esac
  if [ "$kind" = needed ]; then missing_needed+=("$package"); else missing_wanted+=("$package"); fi
}
for package in "${needed[@]}"; do add_missing needed "$package"; done
for package in "${wanted[@]}"; do
  case " ${needed[*]} " in *" $package "*) continue ;; esac
  add_missing wanted "$package"
done
if [ "$llvm_missing" != none ]; then
  for version in $(seq 22 -1 14); do
    installed "llvm-$version-dev" && llvm_missing=none && break
  done
fi
[ ${#missing_needed[@]} -eq 0 ] && [ ${#missing_wanted[@]} -eq 0 ] && [ "$llvm_missing" = none ] && exit 0

# The build folder and the log belong to the clone's owner, also when root
# runs this, so that the owner's next build can write there.
owner=$(stat -c %u .)
make_build_folder() {
  mkdir -p build
  [ "$(id -u)" -ne 0 ] || [ "$owner" -eq 0 ] || chown "$owner:$(stat -c %g .)" build
}

# Resolves LLVM and drops wanted packages the system does not offer, with
# one line for those; a needed one not offered stops here.
resolve() {
  local package llvm kept=() left_out=()
  note_lists
  if [ "$llvm_missing" != none ]; then
    llvm=$(llvm_package)
    if [ -n "$llvm" ]; then
      if [ "$llvm_missing" = needed ]; then missing_needed+=("$llvm"); else missing_wanted+=("$llvm"); fi
    elif [ "$llvm_missing" = needed ]; then
      echo "This system offers no LLVM from 14 to 22 (llvm-N-dev) nor llvm-dev, which the tools need." >&2
      exit 1
    else
      left_out+=("an LLVM from 14 to 22 (llvm-N-dev)")
    fi
  fi
  for package in "${missing_needed[@]}"; do
    offered "$package" && continue
    echo "This system offers no Debian package $package, which is needed here." >&2
    exit 1
  done
  for package in "${missing_wanted[@]}"; do
    if offered "$package"; then kept+=("$package"); else left_out+=("$package"); fi
  done
  missing_wanted=("${kept[@]}")
  if [ ${#left_out[@]} -gt 0 ]; then
    local text
    text=$(printf '%s, ' "${left_out[@]}")
    echo "Not offered by this system, left out: ${text%, }"
  fi
}

if [ "$(id -u)" -ne 0 ]; then
  # apt-cache reads the package lists without root; they may be stale, which
  # apt-get update mends before the install.
  resolve
  all=("${missing_needed[@]}" "${missing_wanted[@]}")
  [ ${#all[@]} -eq 0 ] && exit 0
  if [ ${#missing_needed[@]} -eq 0 ]; then
    echo "Not installed, so the builds leave out what needs them: ${all[*]}" >&2
    echo "  to install them, as root: apt-get update && apt-get install -y --no-install-recommends ${all[*]}" >&2
    exit 0
  fi
  echo "Missing Debian packages. Install them, then run this again:" >&2
  echo "  as root: apt-get update && apt-get install -y --no-install-recommends ${all[*]}" >&2
  exit 1
fi

make_build_folder
log="$PWD/build/apt-get.log"
: >"$log"
[ "$owner" -eq 0 ] || chown "$owner:$(stat -c %g .)" "$log"
export DEBIAN_FRONTEND=noninteractive
# Wait for another apt run instead of failing on its lock.
apt_get() { apt-get -o DPkg::Lock::Timeout=900 "$@" >>"$log" 2>&1; }
if ! apt_get update; then
  if [ ${#missing_needed[@]} -eq 0 ] && [ "$llvm_missing" != needed ]; then
    [ "$llvm_missing" = none ] || missing_wanted+=("an llvm-N-dev")
    echo "apt-get update failed (see build/apt-get.log); the builds leave out what needs: ${missing_wanted[*]}" >&2
    exit 0
  fi
  echo "apt-get update failed; the end of $log:" >&2
  tail -n 25 "$log" >&2
  exit 1
fi
resolve
all=("${missing_needed[@]}" "${missing_wanted[@]}")
[ ${#all[@]} -eq 0 ] && exit 0
echo "Installing Debian packages: ${all[*]} (apt-get's output: build/apt-get.log)"
if apt_get install -y --no-install-recommends "${all[@]}"; then
  exit 0
fi
# apt installs all or nothing: the needed ones alone, then, so that a
# wanted package that does not install stops nothing else.
if [ ${#missing_wanted[@]} -gt 0 ] && { [ ${#missing_needed[@]} -eq 0 ] ||
    apt_get install -y --no-install-recommends "${missing_needed[@]}"; }; then
  echo "Could not install ${missing_wanted[*]}; the builds leave out what needs them (see build/apt-get.log)" >&2
  exit 0
fi
echo "apt-get failed; the end of $log:" >&2
tail -n 25 "$log" >&2
exit 1
