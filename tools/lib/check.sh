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
# readme_block HEADING N README: the Nth sh block of the section "## HEADING"
# of README, its subsections included.
readme_block() {
  awk -v heading="## $1" -v n="$2" '
    $0 == heading { inside = 1; next }
    inside && /^## / { exit }
    inside && /^```sh$/ { count++; block = count == n; next }
    block && /^```$/ { exit }
    block { print }' "$3"
}
# free_port_answer PORT: what portcheck prints for a free port.
free_port_answer() { printf 'input port: bind 0, port:%s\nno error\nPress any key to continue . . . ' "$1"; }

