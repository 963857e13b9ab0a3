#!/usr/bin/env bash
# scripts/as-owner.sh, as the README's commands use it: root in a clone that
# belongs to another user goes on as that user, so that the build's files
# are the owner's; that user, finding files of root's in the build folder,
# is told what to remove. Needs root.
# Usage: check_as_owner.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: only root can run a command as the clone's owner"
  exit 0
fi
owner=$(id -nu 65534 2>/dev/null) || { echo "skipped: no user 65534 (nobody) to own the clone"; exit 0; }
# In the temporary folder, which every user may reach (a build folder below
# a home folder may not be).
scratch=$(mktemp -d "${TMPDIR:-/tmp}/otrace-as-owner.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/clone/scripts"
cp "$source_dir/scripts/as-owner.sh" "$scratch/clone/scripts/"
cat >"$scratch/clone/scripts/probe.sh" <<'PROBE'
#!/usr/bin/env bash
# As the README's commands begin: after the packages, the rest as the owner.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/as-owner.sh
as_owner "$PWD/scripts/probe.sh" "$@"
check_writable build build/release
mkdir -p build/release
id -u >build/release/who
PROBE
chmod -R a+rX "$scratch"
chmod +x "$scratch/clone/scripts/probe.sh"
chown -R 65534 "$scratch/clone"

fail() { echo "check_as_owner.sh: $*" >&2; exit 1; }
"$scratch/clone/scripts/probe.sh" >"$scratch/out" 2>&1 || fail "the probe failed as root: $(cat "$scratch/out")"
[ "$(cat "$scratch/clone/build/release/who")" = 65534 ] || fail "root's run went on as user $(cat "$scratch/clone/build/release/who")"
[ "$(stat -c %u "$scratch/clone/build/release/who")" = 65534 ] && [ "$(stat -c %u "$scratch/clone/build")" = 65534 ] ||
  fail "root's run left files that $owner does not own"
grep -q "^Building as $owner, who owns this clone.$" "$scratch/out" || fail "root's run did not say whose it is: $(cat "$scratch/out")"

# Root's file from an earlier run: the owner is stopped, with what to do.
touch "$scratch/clone/build/release/left-by-root"
status=0
runuser -u "$owner" -- "$scratch/clone/scripts/probe.sh" >"$scratch/out" 2>&1 || status=$?
[ "$status" -ne 0 ] && grep -q "left-by-root belongs to root" "$scratch/out" &&
  grep -q "rm -rf $scratch/clone/build" "$scratch/out" ||
  fail "a build folder with root's files gave (exit $status): $(cat "$scratch/out")"

# Root's own clone is built as root.
chown -R 0 "$scratch/clone"
rm -rf "$scratch/clone/build"
"$scratch/clone/scripts/probe.sh" >"$scratch/out" 2>&1 || fail "the probe failed in root's clone: $(cat "$scratch/out")"
[ "$(cat "$scratch/clone/build/release/who")" = 0 ] || fail "root's own clone was built as another user"
echo "root builds as the clone's owner; the owner is told what to remove"
