#!/usr/bin/env bash
# Follows the README's install-and-use recipes from top to bottom, as a
# newcomer would in one shell, in a copy of the source tree and with a home
# folder of its own, so that nothing outside the scratch folder is touched.
#
# A fenced block right after "<!-- recipe -->" is run; one after
# "<!-- recipe-file: PATH -->" is written to PATH. A line that ends in
# "# as root" changes the machine (installing packages, say) and is shown,
# not run.
# Usage: run_recipes.sh SOURCE_DIR SCRATCH_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch/home" "$scratch/otrace" "$scratch/tmp"
scratch=$(cd "$scratch" && pwd)

# The tracked files as they stand, uncommitted changes included: nothing a
# user left in the clone (build output, a host project of their own) comes
# along.
if git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$source_dir" && git ls-files -z --cached |
    xargs -0 -I{} sh -c 'test -e "{}" && printf "%s\0" "{}"' | tar --null -T - -cf -) |
    tar -xf - -C "$scratch/otrace"
else
  (cd "$source_dir" && tar --exclude=./build -cf - .) | tar -xf - -C "$scratch/otrace"
fi

# The recipes as one script: blocks to run, files to write.
script="$scratch/recipes.sh"
awk -v q="'" '
  /^<!-- recipe -->$/ { mode = "run"; next }
  /^<!-- recipe-file: .* -->$/ { mode = "file"; path = $3; next }
  mode != "" && /^```/ && !inside { inside = 1; count++
    if (mode == "run") printf "echo %s== recipe %d%s\n", q, count, q
    else printf "echo %s== recipe %d: writes %s%s\nmkdir -p \"$(dirname %s)\"\ncat > %s <<%sOTRACE_RECIPE_END%s\n", q, count, path, q, path, path, q, q
    next }
  inside && /^```$/ { inside = 0; if (mode == "file") print "OTRACE_RECIPE_END"; mode = ""; next }
  inside && mode == "run" && /# as root$/ { printf "echo %s(needs root, not run here): %s%s\n", q, $0, q; next }
  inside { print }
' "$source_dir/README.md" >"$script"
grep -q '^echo .== recipe' "$script" || { echo "no recipes found in README.md" >&2; exit 1; }

cd "$scratch/otrace"
files_outside_build() { find . -path ./build -prune -o -print | sort; }
files_outside_build >"$scratch/files.before"
output="$scratch/recipes.out"
env -u PKG_CONFIG_PATH -u CMAKE_PREFIX_PATH HOME="$scratch/home" TMPDIR="$scratch/tmp" \
  bash -euo pipefail -x "$script" 2>&1 | tee "$output"

# What the recipes built must come from where they installed it, never from
# a copy elsewhere on the machine that pkg-config or CMake could find first.
fail() { echo "run_recipes.sh: $*" >&2; exit 1; }
home="$scratch/home"
grep -q "^otrace_DIR:PATH=$home/.local/" "$home/myhost/build/CMakeCache.txt" ||
  fail "the CMake host did not find the package in $home/.local: $(grep '^otrace_DIR' "$home/myhost/build/CMakeCache.txt")"
for host in "$home/myhost/build/myhost" "$home/myhost/host" "$home/myhost/crash_host"; do
  loaded=$(ldd "$host" | sed -n 's/^[[:space:]]*libotrace\.so\.1 => \(.*\) (0x[0-9a-f]*)$/\1/p')
  [ -n "$loaded" ] && [ "$(readlink -f "$loaded")" = "$(readlink -f "$home/.local/lib/libotrace.so.1")" ] ||
    fail "$host does not load $home/.local/lib/libotrace.so.1:
$(ldd "$host")"
done
ls build/package/packages/*.deb >/dev/null || fail "no packages in build/package/packages"
# The crash, read back: the crashing line, in the crashing function.
grep -Eq "total_quantity at (.*/)?examples/crash_host\.c:17$" "$output" ||
  fail "otrace-symbolize did not name crash_host.c:17 for the crash"
# Nothing was written into the clone but below build/.
written=$(files_outside_build | comm -13 "$scratch/files.before" -)
[ -z "$written" ] || fail "the recipes wrote into the clone, outside build/:
$written"
echo "every recipe of README.md ran"
