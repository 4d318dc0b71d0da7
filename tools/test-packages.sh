#!/usr/bin/env bash
# usage: tools/test-packages.sh (no arguments)
# Tests the packages of the release in dist/ (made by tools/release.sh when
# missing) as a user gets them:
# - the amd64 .deb is installed with dpkg in a throwaway root, an overlay
#   over / in a private mount namespace, so this machine's own packages
#   never change, whether or not portcheck is installed here: its files, its
#   man page and a free-port dialogue, then removal and purge, which leave
#   nothing behind;
# - the .zip's portcheck.exe runs under Wine (needs the windows preset's
#   build, for its Wine prefix and findstr.exe).
# Needs root (mount, chroot); a user is asked for it with sudo at the start.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib/as-owner.sh
become_root "$PWD/tools/test-packages.sh" "$@"
source tools/lib/check.sh

version=$(as_owner bash cmake/version.sh --release)
deb=dist/portcheck_${version}_amd64.deb
zip=dist/portcheck-$version-windows-x64.zip
[ -f "$deb" ] && [ -f "$zip" ] || bash tools/release.sh --test

machine_portcheck() { dpkg-query -W -f='${db:Status-Status} ${Version}' portcheck 2>/dev/null || echo none; }
machine_before=$(machine_portcheck)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$deb" "$work/portcheck.deb"
port=$(bash tools/lib/free-port.sh)

# --- the .deb, in an overlay over /, where / is a mount point (see
# tools/lib/check.sh)
deb_checks() {
# Runs as root in the throwaway root; each step prints one line that the
# checks below compare.
cat >"$work/in-root.sh" <<'EOF'
set -u
port=$1
# A portcheck of this machine's own goes first, in the overlay only.
dpkg --purge portcheck >/dev/null 2>&1
echo "before: $(dpkg-query -W -f='${db:Status-Status}' portcheck 2>/dev/null || echo not-installed)"
dpkg -i /tmp/portcheck.deb >/dev/null 2>&1; echo "dpkg -i: $?"
echo "status: $(dpkg-query -W -f='${db:Status-Status} ${Version}' portcheck)"
echo "files: $(dpkg -L portcheck | sort | tr '\n' ' ')"
echo "command: $(command -v portcheck)"
echo "man -w: $(man -w portcheck)"
echo "man: $(MANWIDTH=80 man portcheck 2>/dev/null | grep -c -e '^NAME' -e '^EXIT STATUS' -e '^DIAGNOSTICS')"
echo "footer: $(MANWIDTH=80 man portcheck 2>/dev/null | tail -1 | grep -o 'portcheck [^ ]*')"
echo "dialogue: $(echo "$port" | portcheck | od -An -c | tr -s ' \n' ' ')"
echo "exit: $(echo "$port" | portcheck >/dev/null; echo $?)"
dpkg -r portcheck >/dev/null 2>&1; echo "dpkg -r: $?"
echo "after -r: $(ls /usr/bin/portcheck /usr/share/man/man1/portcheck.1.gz 2>/dev/null | wc -l) files"
dpkg --purge portcheck >/dev/null 2>&1; echo "dpkg --purge: $?"
echo "after purge: $(dpkg-query -W -f='${db:Status-Status}' portcheck 2>/dev/null || echo not-installed)"
EOF
# overlay: the upper layer on a tmpfs of the namespace's own, which also
# keeps it apart from the lower layer, /.
out=$(unshare -m sh -c '
  set -e
  work=$1 port=$2
  mkdir -p "$work/t"
  mount -t tmpfs tmpfs "$work/t"
  mkdir "$work/t/upper" "$work/t/work" "$work/t/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$work/t/upper,workdir=$work/t/work" "$work/t/root"
  root=$work/t/root
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t sysfs sysfs "$root/sys"
  mount -t tmpfs tmpfs "$root/tmp"
  cp "$work/portcheck.deb" "$work/in-root.sh" "$root/tmp/"
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 bash /tmp/in-root.sh "$port"
  # What is left in the upper layer: files, not folders or the marks of
  # deleted files, outside dpkg'"'"'s records and logs and the man index.
  cd "$work/t/upper"
  echo "left: $(find . \( -type f -o -type l \) ! -path "./var/lib/dpkg/*" ! -path "./var/log/*" \
                 ! -path "./var/cache/man/*" ! -path "./tmp/*" | sort | tr "\n" " ")"
' sh "$work" "$port")
field() { sed -n "s/^$1: //p" <<<"$out"; }

check "dpkg -i installs the .deb" 0 "$(field 'dpkg -i')"
check "dpkg lists it installed, at $version" "installed $version" "$(field status)"
check "it holds the binary, the man page, the copyright and the changelog" \
  "/. /usr /usr/bin /usr/bin/portcheck /usr/share /usr/share/doc /usr/share/doc/portcheck /usr/share/doc/portcheck/changelog.gz /usr/share/doc/portcheck/copyright /usr/share/man /usr/share/man/man1 /usr/share/man/man1/portcheck.1.gz " \
  "$(field files)"
check "portcheck is /usr/bin/portcheck" /usr/bin/portcheck "$(field command)"
check "man -w finds the man page" /usr/share/man/man1/portcheck.1.gz "$(field 'man -w')"
check "man portcheck shows NAME, EXIT STATUS and DIAGNOSTICS" 3 "$(field man)"
check "its footer names the version" "portcheck $version" "$(field footer)"
check "the installed tool probes a free port" \
  "$(printf 'input port: bind 0, port:%s\nno error\nPress any key to continue . . . \n' "$port" |
     od -An -c | tr -s ' \n' ' ')" "$(field dialogue)"
check "and ends with status 0" 0 "$(field exit)"
check "dpkg -r removes it" 0 "$(field 'dpkg -r')"
check "the binary and the man page are gone" "0 files" "$(field 'after -r')"
check "dpkg --purge purges it" 0 "$(field 'dpkg --purge')"
check "dpkg knows it no more" "not-installed" "$(field 'after purge')"
check "nothing is left behind" "" "$(field left)"
check "this machine's portcheck, if any, is as it was" "$machine_before" "$(machine_portcheck)"
}
if root_is_mount; then
  deb_checks
else
  echo "not checked: the .deb installed in an overlay over / (15 checks), as / is no mount point here"
fi

# --- the .zip, under Wine
# Wine runs as the clone's owner: the prefix is theirs, and Wine refuses a
# prefix that another user owns.
chmod 755 "$work"
mkdir "$work/zip"
unzip -q "$zip" -d "$work/zip"
folder=portcheck-$version-windows-x64
check "the .zip holds the licences, README.txt and portcheck.exe in $folder/" \
  "$folder LICENSE-gcc.txt LICENSE-mingw-w64.txt LICENSE.txt README.txt portcheck.exe" \
  "$(cd "$work/zip" && ls) $(cd "$work/zip/$folder" && ls | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')"
port=$(bash tools/lib/free-port.sh)
check "its portcheck.exe probes a free port under Wine" \
  "input port: bind 0, port:$port
no error
Press any key to continue... [exit 0]" \
  "$(cd "$work/zip/$folder" && echo "$port" |
    as_owner "$OLDPWD/tools/lib/wine-run.sh" "$OLDPWD/build/windows/wineprefix" \
      "$OLDPWD/build/windows/wine-tools/findstr.exe" ./portcheck.exe | tr -d '\r'
    echo "[exit ${PIPESTATUS[1]}]")"

exit $((failures > 0))
