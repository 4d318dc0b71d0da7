#!/usr/bin/env bash
# Runs the README's Download recipes as written (the checksums, the .deb
# and the static tarball) in a fresh Debian root holding only sudo, on the
# files of a release made elsewhere, such as on the other Debian release
# (check-fresh-root.sh keeps the one "Test it" made in its logs), and runs
# what each installed.
# usage: check-downloads.sh [--release bookworm|trixie] DIST
# Needs root and the network to Debian's mirror; logs in
# $CHECK_FRESH_ROOT_LOGS (default: a new folder under /var/tmp).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib/as-owner.sh
become_root "$PWD/tools/check-downloads.sh" "$@"
source tools/lib/check.sh

release=bookworm
[ "${1:-}" != --release ] || { release=$2; shift 2; }
case $release in bookworm | trixie) ;; *) echo "check-downloads.sh: no release named $release" >&2; exit 2 ;; esac
[ $# -eq 1 ] && [ -f "$1/SHA256SUMS" ] || { echo "usage: check-downloads.sh [--release R] DIST (a release's files)" >&2; exit 2; }
dist=$(realpath "$1")
logs=${CHECK_FRESH_ROOT_LOGS:-$(mktemp -d /var/tmp/portcheck-downloads.XXXXXX)}
mkdir -p "$logs"
echo "logs in $logs"
work=$(mktemp -d /var/tmp/portcheck-downloads-work.XXXXXX)
trap 'rm -rf "$work"' EXIT
bash tools/install-deps.sh fresh-root

root=$work/root readme=$work/README.md
version=$(dpkg-deb -f "$dist"/portcheck_*_amd64.deb Version)
as_owner git show HEAD:README.md >"$readme"
example=$(awk '/^## Download$/ { inside = 1; next } inside && /^## / { exit } inside' "$readme" | tr '\n' ' ' |
          sed -n 's/.*(version \([^ ]*\) here).*/\1/p')
echo "=== the Download recipes on $release, for $version from $dist"
mmdebstrap --variant=apt --include=sudo "$release" "$root" >"$logs/mmdebstrap-downloads.log" 2>&1
echo "127.0.1.1 $(hostname)" >>"$root/etc/hosts"  # for sudo
mkdir "$root/downloads"
cp "$dist"/* "$root/downloads/"
# in_downloads COMMAND: bash -c COMMAND as root in the folder of the
# files, chrooted into the fresh root in a mount namespace of its own.
in_downloads() {
  unshare -m sh -c '
    root=$1; shift
    mount --bind "$root" "$root" && mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" &&
    exec chroot "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin HOME=/root "$@"
  ' sh "$root" /bin/bash -c "cd /downloads && $1"
}
n=1
while block=$(readme_block Download "$n" "$readme") && [ -n "$block" ]; do
  block=${block//"$example"/"$version"}
  echo "recipe $n: $block"
  status=0
  in_downloads "$block" </dev/null >"$logs/downloads-$n.log" 2>&1 || status=$?
  check "Download recipe $n exits 0" 0 "$status"
  n=$((n + 1))
done
check "the Download section has its three recipes" 3 "$((n - 1))"
check "sha256sum -c said OK for each file" \
  "$(cd "$dist" && ls | grep -v '^SHA256SUMS' | sed 's/$/: OK/' | sort)" "$(sort "$logs/downloads-1.log")"
port=$(bash tools/lib/free-port.sh)
check "the .deb installed portcheck $version, which answers a free port" \
  "$version portcheck: /usr/bin/portcheck $(free_port_answer "$port")" \
  "$(chroot "$root" dpkg-query -W -f='${Version}' portcheck 2>/dev/null) $(chroot "$root" dpkg-query -S /usr/bin/portcheck 2>&1)\
 $(echo "$port" | in_downloads /usr/bin/portcheck 2>&1)"
port=$(bash tools/lib/free-port.sh)
check "the static tarball's portcheck, installed in /usr/local, answers a free port, its man page beside" \
  "$(free_port_answer "$port") man" \
  "$(echo "$port" | in_downloads /usr/local/bin/portcheck 2>&1)\
 $([ -f "$root/usr/local/share/man/man1/portcheck.1" ] && echo man || echo no-man)"

echo "check-downloads.sh: $failures failed checks"
exit $((failures > 0))
