# Sourced by the README's commands after the packages are installed: run as
# root in a clone that belongs to another user, the command goes on as that
# user, so that the build's files stay the owner's and the owner's next run
# can write them. Root's own clone (CI's, say) is built as root.
#   as_owner "$0" "$@"
as_owner() {
  local owner
  owner=$(stat -c %u .)
  if [ "$(id -u)" -eq 0 ] && [ "$owner" -ne 0 ]; then
    local name
    name=$(id -nu "$owner" 2>/dev/null) || {
      echo "This clone belongs to user id $owner, who has no account here: run this as a user who may write it." >&2
      exit 1
    }
    echo "Building as $name, who owns this clone."
    # util-linux's runuser: root only, no password, the environment kept but
    # for the user's HOME, SHELL, USER and LOGNAME.
    exec runuser -u "$name" -- env OTRACE_DEPS_CHECKED=1 "$@"
  fi
}

# Stops with what to do when an earlier run by another user (root, most
# often) left files in the build folder that this user cannot replace.
check_writable() {
  local path stranger who
  [ "$(id -u)" -ne 0 ] || return 0
  for path in "$@"; do
    [ -e "$path" ] || continue
    stranger=$(find "$path" -maxdepth 2 ! -user "$(id -u)" -print -quit 2>/dev/null)
    [ -z "$stranger" ] && [ -w "$path" ] && continue
    who=$(stat -c %U "${stranger:-$path}")
    echo "$PWD/${stranger:-$path} belongs to $who (from an earlier run as $who?), so $(id -un) cannot build here." >&2
    [ "$who" = root ] || who="$who or root"
    echo "  Remove the build folder, as $who: rm -rf $PWD/$path" >&2
    exit 1
  done
}
