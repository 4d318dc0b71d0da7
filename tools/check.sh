# Sourced by the shell tests: check NAME EXPECTED ACTUAL says ok or FAILED
# with both values, and counts failures in $failures.
failures=0
check() {
  if [ "$2" == "$3" ]; then
    echo "ok: $1"
  else
    echo "FAILED: $1"
    printf '  expected: %q\n  actual:   %q\n' "$2" "$3"
    failures=$((failures + 1))
  fi
}
# root_is_mount: whether / is a mount point here. In a plain chroot it is
# not: there a mount namespace cannot make its mounts private (unshare
# fails), and mounts made in it could reach the machine's, so the checks
# that mount skip, saying so.
root_is_mount() { awk '$5 == "/" { found = 1 } END { exit !found }' /proc/self/mountinfo; }
