#!/usr/bin/env bash
# Checks what this repository promises to someone who starts from nothing:
#   reproducible  build the release in two fresh clones, in different
#                 folders and environments, and compare their SHA256SUMS;
#                 on a difference, diffoscope shows where
#   fresh-root    make a fresh Debian 12 root holding only git (mmdebstrap),
#                 clone the repository into it (under /srv), and run there,
#                 chrooted in a private mount namespace with /proc, /dev and
#                 /sys, the README's "Run it" command (a free port on its
#                 input) and its "Test it" command
# usage: check-fresh-root.sh [reproducible|fresh-root]...   (default: both)
# Takes the committed HEAD. Needs root and the network to Debian's mirror;
# leaves nothing behind but its logs in $CHECK_FRESH_ROOT_LOGS (default: a
# new folder under /var/tmp, printed at the start). The "Test it" run takes
# long: it downloads and installs every tool the tests need.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || exec sudo bash "$0" "$@"
source tools/check.sh

repo=$PWD
steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(reproducible fresh-root)
logs=${CHECK_FRESH_ROOT_LOGS:-$(mktemp -d /var/tmp/portcheck-fresh-root.XXXXXX)}
mkdir -p "$logs"
work=$(mktemp -d /var/tmp/portcheck-fresh-root-work.XXXXXX)
trap 'rm -rf "$work"' EXIT
echo "logs in $logs"
bash tools/install-deps.sh fresh-root

# section TEXT: a line that says which step runs, and since when.
section() { echo "=== $(date -u +%H:%M:%S) $1"; }
# readme_command HEADING: the first sh block under "## HEADING" of README.md.
readme_command() {
  awk -v heading="## $1" '
    $0 == heading { inside = 1; next }
    inside && /^## / { exit }
    inside && /^```sh$/ { block = 1; next }
    block && /^```$/ { exit }
    block { print }' "$2/README.md"
}

reproducible() {
  local a=$work/first/portcheck b=$work/second/a/longer/path/portcheck start
  section "reproducible: two fresh clones of $(git -C "$repo" rev-parse --short HEAD)"
  git clone -q "$repo" "$a"
  git clone -q "$repo" "$b"
  start=$SECONDS
  (cd "$a" && bash tools/release.sh) >"$logs/release-first.log" 2>&1
  echo "first build: $((SECONDS - start)) s"
  start=$SECONDS
  # Another umask, time zone and locale: none of them may show.
  (cd "$b" && umask 077 && TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 LANG=de_DE.UTF-8 bash tools/release.sh) \
    >"$logs/release-second.log" 2>&1
  echo "second build: $((SECONDS - start)) s"
  cp "$a/dist/SHA256SUMS" "$logs/SHA256SUMS.first"
  cp "$b/dist/SHA256SUMS" "$logs/SHA256SUMS.second"
  cat "$a/dist/SHA256SUMS"
  (cd "$a/dist" && ls -l --time-style=+ -- *.deb *.tar.gz *.zip | awk '{ print $5, $NF }')
  check "the two builds' SHA256SUMS are the same" "$(cat "$a/dist/SHA256SUMS")" "$(cat "$b/dist/SHA256SUMS")"
  local name
  for name in $(awk '{ print $2 }' "$a/dist/SHA256SUMS"); do
    if ! cmp -s "$a/dist/$name" "$b/dist/$name"; then
      echo "--- $name differs; diffoscope says (all of it in $logs/diffoscope-$name.txt):"
      diffoscope --text "$logs/diffoscope-$name.txt" "$a/dist/$name" "$b/dist/$name" >/dev/null 2>&1 || true
      head -60 "$logs/diffoscope-$name.txt"
    fi
  done
}

fresh_root() {
  local root=$work/root port start run_output run_status test_status
  section "fresh-root: mmdebstrap --variant=apt --include=git,ca-certificates bookworm"
  start=$SECONDS
  mmdebstrap --variant=apt --include=git,ca-certificates bookworm "$root" >"$logs/mmdebstrap.log" 2>&1
  echo "root made in $((SECONDS - start)) s: $(du -sh "$root" | cut -f1), $(chroot "$root" dpkg-query -W | wc -l) packages"
  git clone -q "$repo" "$root/srv/portcheck"
  # in_root COMMAND: runs COMMAND with bash -c in the clone, chrooted into the
  # fresh root with a clean environment, in a mount namespace of its own. The
  # root is bound onto itself first, so that there, as on a machine, / is a
  # mount point (which unshare needs to make a namespace's mounts private).
  in_root() {
    unshare -m sh -c '
      root=$1; shift
      mount --bind "$root" "$root" &&
      mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" && mount -t sysfs sysfs "$root/sys" &&
      exec chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        TERM=dumb /bin/bash -c "cd /srv/portcheck && $1"
    ' sh "$root" "$@"
  }

  local run_command test_command
  run_command=$(readme_command "Run it" "$root/srv/portcheck")
  test_command=$(readme_command "Test it" "$root/srv/portcheck")
  echo "Run it: $run_command"
  echo "Test it: $test_command"

  section "fresh-root: Run it"
  port=$(bash tools/free-port.sh)
  start=$SECONDS
  set +e
  run_output=$(echo "$port" | in_root "$run_command" 2>"$logs/run-it.stderr")
  run_status=$?
  set -e
  printf '%s\n' "$run_output" >"$logs/run-it.log"
  echo "Run it: exit $run_status after $((SECONDS - start)) s; its last lines:"
  tail -4 "$logs/run-it.log"
  check "Run it ends in the tool's answer for a free port" \
    "input port: bind 0, port:$port
no error
Press any key to continue . . . " "$(tail -3 <<<"$run_output")"
  check "Run it exits 0" 0 "$run_status"
  check "Run it installed cmake, ninja and g++" "cmake g++ ninja-build" \
    "$(in_root 'dpkg-query -W -f="\${Package}\n" cmake ninja-build g++ 2>/dev/null' | sort | tr '\n' ' ' | sed 's/ $//')"

  section "fresh-root: Test it (log: $logs/test-it.log)"
  start=$SECONDS
  set +e
  in_root "$test_command" </dev/null >"$logs/test-it.log" 2>&1
  test_status=$?
  set -e
  echo "Test it: exit $test_status after $((SECONDS - start)) s"
  grep -E '^=== |tests passed|tests failed|^FAILED|^ok: .*(free port|nothing is left)' "$logs/test-it.log" || true
  echo "checks: $(grep -c '^ok: ' "$logs/test-it.log") ok, $(grep -c '^FAILED: ' "$logs/test-it.log") failed"
  check "Test it exits 0" 0 "$test_status"

  # Test it made the release there: the same as this machine's of the same
  # commit, unless their Debian packages differ (a static binary holds the C
  # and C++ libraries), which this shows.
  [ -f "$root/srv/portcheck/dist/SHA256SUMS" ] || return 0
  section "fresh-root: its release against this machine's of the same commit"
  local here=$work/here/portcheck name
  git clone -q "$repo" "$here"
  (cd "$here" && bash tools/release.sh) >"$logs/release-here.log" 2>&1
  cp "$root/srv/portcheck/dist/SHA256SUMS" "$logs/SHA256SUMS.fresh-root"
  cp "$here/dist/SHA256SUMS" "$logs/SHA256SUMS.here"
  for name in $(awk '{ print $2 }' "$here/dist/SHA256SUMS"); do
    if cmp -s "$here/dist/$name" "$root/srv/portcheck/dist/$name"; then
      echo "same: $name"
    else
      echo "differs: $name; diffoscope says (all of it in $logs/diffoscope-fresh-root-$name.txt):"
      diffoscope --text "$logs/diffoscope-fresh-root-$name.txt" \
        "$here/dist/$name" "$root/srv/portcheck/dist/$name" >/dev/null 2>&1 || true
      head -30 "$logs/diffoscope-fresh-root-$name.txt"
    fi
  done
  echo "packages whose versions differ between this machine and the fresh root:"
  LC_ALL=C join <(chroot "$root" dpkg-query -W -f='${binary:Package} ${Version}\n' | LC_ALL=C sort) \
       <(dpkg-query -W -f='${binary:Package} ${Version}\n' | LC_ALL=C sort) |
    awk '$2 != $3 { printf "  %s: there %s, here %s\n", $1, $2, $3 }'
}

for step in "${steps[@]}"; do
  case $step in
    reproducible) reproducible ;;
    fresh-root) fresh_root ;;
    *) echo "check-fresh-root.sh: no step named $step" >&2; exit 2 ;;
  esac
done
echo "$((${#steps[@]})) steps: $failures failed checks"
exit $((failures > 0))
