# Sourced by the tools, in the top folder of the clone. Root is asked for
# once: become_root runs the calling tool again under sudo, at its start.
# What root runs for a user writes nothing of root's into the user's clone:
# as_owner runs a command as the clone's owner, with their HOME.
portcheck_clone=$PWD

# become_root SCRIPT [ARG...]: unless root already, SCRIPT again under sudo,
# with the settings the tools read (sudo keeps no other variable).
become_root() {
  [ "$(id -u)" -ne 0 ] || return 0
  local settings=() name
  for name in CTEST_PARALLEL_LEVEL CMAKE_BUILD_PARALLEL_LEVEL PORTCHECK_MAINTAINER PORTCHECK_SIGNING_KEY SOURCE_DATE_EPOCH \
              CHECK_FRESH_ROOT_LOGS; do
    [ -z "${!name+set}" ] || settings+=("$name=${!name}")
  done
  exec sudo env "${settings[@]}" bash "$@"
}

# runs_for_owner: whether root runs this for a clone that another user owns.
runs_for_owner() { [ "$(id -u)" -eq 0 ] && [ "$(stat -c %u "$portcheck_clone")" -ne 0 ]; }

# as_owner COMMAND...: COMMAND as the clone's owner when root runs it for
# them; else as it is.
as_owner() {
  if ! runs_for_owner; then "$@"; return; fi
  local uid gid entry groups=(--init-groups) home=$HOME user
  uid=$(stat -c %u "$portcheck_clone")
  gid=$(stat -c %g "$portcheck_clone")
  if entry=$(getent passwd "$uid"); then
    user=$(cut -d: -f1 <<<"$entry")
    home=$(cut -d: -f6 <<<"$entry")
  else
    user=$uid groups=(--clear-groups)
  fi
  setpriv --reuid="$uid" --regid="$gid" "${groups[@]}" \
    env HOME="$home" USER="$user" LOGNAME="$user" "$@"
}

# become_owner SCRIPT [ARG...]: SCRIPT again as the clone's owner when root
# runs it for them, and the calling tool ends with its status.
become_owner() {
  runs_for_owner || return 0
  local status=0
  as_owner bash "$@" || status=$?
  exit "$status"
}
