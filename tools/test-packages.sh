#!/usr/bin/env bash
# Builds the .deb and the Windows .zip as the README says, then:
# - installs the .deb on this machine with apt-get, runs the installed
#   portcheck through a pipe on a free port, reads its man page, and
#   removes it again with dpkg -r;
# - unpacks the .zip and runs its portcheck.exe under Wine.
# Needs root or sudo, and refuses to touch a portcheck already installed.
set -euo pipefail
cd "$(dirname "$0")/.."

source tools/check.sh

rm -rf build/packages
cmake --workflow --preset deb
cmake --workflow --preset zip
debs=(build/packages/portcheck_*.deb)
zips=(build/packages/portcheck-*-windows-x64.zip)
check "one .deb" 1 "${#debs[@]}"
check "one .zip" 1 "${#zips[@]}"

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
if dpkg-query -W -f='${Status}' portcheck 2>/dev/null | grep -q "install ok installed"; then
  echo "portcheck is installed on this machine already; remove it to run this test" >&2
  exit 1
fi
work=$(mktemp -d)
installed=no
cleanup() {
  [ "$installed" = no ] || "${sudo[@]}" dpkg -r portcheck >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# --- the .deb, installed on this machine
cp "${debs[0]}" "$work/"
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q "$work/$(basename "${debs[0]}")"
installed=yes
check "installed in /usr/bin" /usr/bin/portcheck "$(command -v portcheck)"
check "the man page is in place" /usr/share/man/man1/portcheck.1.gz "$(man -w portcheck)"
check "the man page reads" "yes" \
  "$(MANWIDTH=80 man portcheck 2>/dev/null | grep -q 'EXIT STATUS' && echo yes || echo no)"
port=$(bash tools/free-port.sh)
check "the installed tool probes a free port" \
  "input port: bind 0, port:$port
no error
Press any key to continue . . . 
[exit 0]" "$(echo "$port" | /usr/bin/portcheck; echo "[exit $?]")"
"${sudo[@]}" dpkg -r portcheck
installed=no
check "dpkg -r removes it" "gone" "$([ -e /usr/bin/portcheck ] || [ -e /usr/share/man/man1/portcheck.1.gz ] && echo left || echo gone)"

# --- the .zip, under Wine
mkdir "$work/zip"
(cd "$work/zip" && cmake -E tar xf "$OLDPWD/${zips[0]}")
check "the .zip holds portcheck.exe and README.txt" "README.txt portcheck.exe" \
  "$(cd "$work/zip" && ls | sort | tr '\n' ' ' | sed 's/ $//')"
port=$(bash tools/free-port.sh)
check "its portcheck.exe probes a free port under Wine" \
  "input port: bind 0, port:$port
no error
Press any key to continue... [exit 0]" \
  "$(cd "$work/zip" && echo "$port" |
    "$OLDPWD/tools/wine-run.sh" "$OLDPWD/build/windows/wineprefix" \
      "$OLDPWD/build/windows/wine-tools/findstr.exe" ./portcheck.exe | tr -d '\r'
    echo "[exit ${PIPESTATUS[1]}]")"

exit $((failures > 0))
