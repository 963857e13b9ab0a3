#!/usr/bin/env bash
# The README's commands in a fresh Debian 13 (trixie) system, as a newcomer
# meets them: a minimal system with git alone, made with debootstrap, and a
# user "dev" who owns the clone. In it, in order:
#   1. root installs cmake, make and g++ alone, and dev builds the libraries
#      with a plain "cmake -S . -B build/plain && cmake --build build/plain";
#   2. root runs scripts/demo.sh, which installs the rest and builds as dev;
#   3. dev runs scripts/test.sh, the quick suite.
# The clone is this tree's committed state with the working tree's tracked
# files over it. The system is made once and kept on this machine, outside
# the clone: its debootstrap tarball, unpacked afresh for every run, and the
# packages apt downloaded, in OTRACE_CI_CACHE (/var/cache/otrace-ci by
# default). Remove that folder to have it made again. Needs root: another
# user is told so, and nothing is run.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: a fresh Debian 13 system needs root (debootstrap, chroot); CI runs this as root"
  exit 0
fi
scripts/ensure-deps.sh debootstrap git

cache=${OTRACE_CI_CACHE:-/var/cache/otrace-ci}
tarball="$cache/debian13-minbase.tar.gz"
root="$cache/debian13-run"
mkdir -p "$cache/apt-archives/partial"
# step NAME: ends the step before, saying how long it took, and starts NAME.
step_start=$SECONDS
step() {
  [ -z "${step_name:-}" ] || echo "   ($((SECONDS - step_start)) s)"
  step_name=$1
  step_start=$SECONDS
  [ "$1" = done ] || echo "== $1"
}

if [ ! -s "$tarball" ]; then
  step "debootstrap: a minimal Debian 13 with git, into $tarball"
  rm -rf "$cache/debian13-new"
  # debootstrap's own default mirror; its sources.list names it.
  debootstrap --variant=minbase --include=git,ca-certificates trixie "$cache/debian13-new" \
    >"$cache/debootstrap.log" 2>&1 || { tail -n 30 "$cache/debootstrap.log" >&2; exit 1; }
  # The updates and the security archive, as an installed system has them.
  sources="$cache/debian13-new/etc/apt/sources.list"
  mirror=$(sed -n 's/^deb \([^ ]*\) trixie main$/\1/p' "$sources" | head -n 1)
  [ -n "$mirror" ] || { echo "unexpected $sources:" >&2; cat "$sources" >&2; exit 1; }
  printf 'deb %s trixie-updates main\ndeb %s-security trixie-security main\n' "$mirror" "$mirror" >>"$sources"
  tar -C "$cache/debian13-new" --numeric-owner -czf "$tarball.new" .
  mv "$tarball.new" "$tarball"
  rm -rf "$cache/debian13-new"
fi

step "a fresh system from $tarball"
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" --numeric-owner -xzpf "$tarball"
cp /etc/resolv.conf "$root/etc/resolv.conf"
chroot "$root" useradd -m -s /bin/bash dev

# The clone, as dev's.
git clone -q "$PWD" "$root/home/dev/otrace"
git ls-files -z | xargs -0 -I{} sh -c 'test -e "{}" && printf "%s\0" "{}"' |
  tar --null -T - -cf - | tar -xf - -C "$root/home/dev/otrace"
chroot "$root" chown -R dev:dev /home/dev/otrace

# in_system USER COMMAND: runs COMMAND in the clone, in a login shell of
# USER, in a mount namespace of its own (/proc, /sys, /dev, and apt's kept
# downloads), so that nothing stays mounted when it ends.
in_system() {
  local user=$1 command=$2
  unshare --mount --propagation private -- bash -c '
    set -e
    root=$1; cache=$2; user=$3; command=$4
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --rbind /dev "$root/dev"
    mount --bind "$cache/apt-archives" "$root/var/cache/apt/archives"
    exec chroot "$root" /usr/sbin/runuser -l "$user" -c "set -o pipefail; cd /home/dev/otrace && $command"
  ' in_system "$root" "$cache" "$user" "$command"
}

step "root: apt-get install cmake make g++"
in_system root 'export DEBIAN_FRONTEND=noninteractive; { apt-get update && apt-get install -y --no-install-recommends cmake make g++; } >/tmp/apt-get.log 2>&1 || { tail -n 30 /tmp/apt-get.log; exit 1; }'
step "dev: cmake -S . -B build/plain && cmake --build build/plain, with cmake, make and g++ alone"
in_system dev 'mkdir -p build && cmake -S . -B build/plain >build/plain.log 2>&1 && cmake --build build/plain -j"$(nproc)" >>build/plain.log 2>&1 || { tail -n 40 build/plain.log; exit 1; }
  grep -E "^-- otrace: .* not built" build/plain.log
  test -e build/plain/libotrace.so && test -e build/plain/libotrace_mt.so && test -e build/plain/src/crash/libotrace_crash.a'
step "root: scripts/demo.sh"
in_system root 'scripts/demo.sh | tee /tmp/demo.out; grep -q "^Function trace:" /tmp/demo.out'
step "dev: scripts/test.sh"
in_system dev 'scripts/test.sh'
step "done"
rm -rf "$root"
