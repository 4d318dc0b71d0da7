#!/usr/bin/env bash
# Checks the release that tools/release.sh made in dist/:
# - SHA256SUMS lists the six files and sha256sum -c accepts them;
# - lintian finds no error and no warning in either .deb;
# - the Linux binaries are hardened, stripped and carry the version, and the
#   man pages carry it in their footer;
# - the x86-64 tarball's portcheck, alone in an empty root (only /proc and
#   /dev/null beside it), answers a free port and a held one;
# - both arm64 files run under qemu-aarch64, where the kernel's sock_diag is
#   out of reach and /proc/net answers: a free port, and a held port's lines;
# - the .zip holds portcheck.exe, README.txt and LICENSE.txt, both texts with
#   CRLF line ends, and the .exe its version resource, manifest and
#   ASLR/high-entropy VA/NX flags, stripped and with no link time.
# Needs root (chroot, mount) and the packages of tools/install-deps.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || exec sudo bash "$0" "$@"
source tools/check.sh
source tools/held-port.sh

version=$(sed -n 's/^project(portcheck VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
work=$(mktemp -d)
trap 'release_ports; rm -rf "$work"' EXIT
request="Press any key to continue . . . "

# --- checksums
names=(portcheck-$version-linux-aarch64.tar.gz portcheck-$version-linux-x86_64.tar.gz
       portcheck-$version-windows-x64.zip portcheck_${version}_amd64.deb portcheck_${version}_arm64.deb)
check "SHA256SUMS names the five packages" "$(printf '%s\n' "${names[@]}" | sort)" \
  "$(awk '{ print $2 }' dist/SHA256SUMS | sort)"
check "dist/ holds them and SHA256SUMS, nothing else" "$(printf '%s\n' "${names[@]}" SHA256SUMS | sort)" \
  "$(ls dist | sort)"
check "sha256sum -c accepts them" "$(printf '%s: OK\n' "${names[@]}" | sort)" \
  "$(cd dist && sha256sum -c SHA256SUMS 2>&1 | sort)"

# --- lintian, on both .debs
for arch in amd64 arm64; do
  deb=dist/portcheck_${version}_$arch.deb
  lintian_out=$(lintian --fail-on error,warning "$deb" 2>&1 | grep -v '^running with root privileges' || true)
  check "lintian: no error, no warning in the $arch .deb" "" "$lintian_out"
  check "lintian accepts it (exit status)" 0 "$(lintian --fail-on error,warning "$deb" >/dev/null 2>&1; echo $?)"
done

# --- the Linux binaries
# elf_facts FILE: type, interpreter, libraries, BIND_NOW, RELRO, symbols.
elf_facts() {
  local type interp needed now relro symtab
  type=$(readelf -hW "$1" | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p')
  interp=$(readelf -lW "$1" | grep -c 'Requesting program interpreter' || true)
  needed=$(readelf -dW "$1" | grep -q '(NEEDED)' && echo some || echo none)
  now=$(readelf -dW "$1" | grep -Eq '\(FLAGS_1\).*NOW' && echo now || echo lazy)
  relro=$(readelf -lW "$1" | grep -q GNU_RELRO && echo relro || echo no-relro)
  symtab=$(readelf -SW "$1" | grep -q ' \.symtab ' && echo symbols || echo stripped)
  echo "$type interp=$interp needed=$needed $now $relro $symtab"
}
for arch in amd64 arm64; do
  mkdir -p "$work/deb-$arch"
  dpkg-deb -x "dist/portcheck_${version}_$arch.deb" "$work/deb-$arch"
done
for machine in x86_64 aarch64; do
  tar -C "$work" -xzf "dist/portcheck-$version-linux-$machine.tar.gz"
  check "the $machine tarball is one folder of four files" "LICENSE README.md portcheck portcheck.1" \
    "$(cd "$work/portcheck-$version-linux-$machine" && ls | sort | tr '\n' ' ' | sed 's/ $//')"
  check "its README.md and LICENSE are the tree's" "same" \
    "$(cmp -s README.md "$work/portcheck-$version-linux-$machine/README.md" &&
       cmp -s LICENSE "$work/portcheck-$version-linux-$machine/LICENSE" && echo same || echo differ)"
  check "its man page is plain roff with the version in the footer" "portcheck $version" \
    "$(sed -n 's/^\.TH PORTCHECK 1 [^ ]* "\([^"]*\)".*/\1/p' "$work/portcheck-$version-linux-$machine/portcheck.1")"
done
x86_static=$work/portcheck-$version-linux-x86_64/portcheck
arm_static=$work/portcheck-$version-linux-aarch64/portcheck
for binary in "$x86_static" "$arm_static"; do
  check "static PIE, no interpreter, no library, BIND_NOW, RELRO, stripped: ${binary#"$work"/}" \
    "DYN interp=0 needed=none now relro stripped" "$(elf_facts "$binary")"
done
for arch in amd64 arm64; do
  check "PIE, BIND_NOW, RELRO, stripped: the $arch .deb's portcheck" \
    "DYN interp=1 needed=some now relro stripped" "$(elf_facts "$work/deb-$arch/usr/bin/portcheck")"
done
for binary in "$x86_static" "$arm_static" "$work"/deb-*/usr/bin/portcheck; do
  check "the version string is in ${binary#"$work"/}" "portcheck $version" \
    "$(strings "$binary" | grep -x "portcheck $version" || true)"
done
# chk_calls NM FILE...: whether the code calls the stack protector's check
# and fortified libc functions.
chk_calls() {
  local symbols
  symbols=$("$@" 2>/dev/null)
  grep -qw __stack_chk_fail <<<"$symbols" && grep -Eqw '__[a-z]+_chk' <<<"$symbols" && echo yes || echo no
}
for arch in amd64 arm64; do
  check "the $arch .deb's portcheck calls __stack_chk_fail and __*_chk" "yes" \
    "$(chk_calls readelf -W --dyn-syms "$work/deb-$arch/usr/bin/portcheck")"
done
# A static binary holds libc's own calls of them, so look at our objects.
for preset in release-static release-arm64-static; do
  nm=nm
  [ $preset = release-static ] || nm=aarch64-linux-gnu-nm
  check "the objects of $preset call __stack_chk_fail and __*_chk" "yes" \
    "$(chk_calls find "build/$preset/src" -name '*.o' -exec "$nm" -u {} +)"
done
check "the machines are x86-64 and AArch64" "Advanced Micro Devices X86-64 AArch64 AArch64" \
  "$(for b in "$x86_static" "$arm_static" "$work/deb-arm64/usr/bin/portcheck"; do
       readelf -hW "$b" | sed -n 's/^ *Machine: *//p'; done | tr '\n' ' ' | sed 's/ $//')"
check "the .deb's man page footer carries the version" "yes" \
  "$(MANWIDTH=80 man -l "$work/deb-amd64/usr/share/man/man1/portcheck.1.gz" 2>/dev/null | tail -1 |
     grep -q "portcheck $version" && echo yes || echo no)"

# --- the static x86-64 binary alone in an empty root
root=$work/empty-root
mkdir -p "$root/proc" "$root/dev"
cp "$x86_static" "$root/portcheck"
port=$(bash tools/free-port.sh)
check "alone in an empty root, it probes a free port" \
  "input port: bind 0, port:$port
no error
$request
[exit 0]" \
  "$(echo "$port" | unshare -m sh -c '
       mount -t proc proc "$1/proc" && mknod -m 666 "$1/dev/null" c 1 3 && exec chroot "$1" /portcheck
     ' sh "$root"; echo "[exit $?]")"
check "the root held only the binary, /proc and /dev/null" "./dev ./dev/null ./portcheck ./proc" \
  "$(cd "$root" && find . -mindepth 1 | sort | tr '\n' ' ' | sed 's/ $//')"
port=$(bash tools/free-port.sh)
hold_port "$port"
check "alone in an empty root, it shows a held port's lines and owners" \
  "input port: $(held_lines "$port")
$request
[exit 0]" \
  "$(echo "$port" | unshare -m sh -c '
       mount -t proc proc "$1/proc" && exec chroot "$1" /portcheck' sh "$root"; echo "[exit $?]")"
release_ports

# --- both arm64 files under qemu-aarch64
arm_deb_run=(qemu-aarch64 -L /usr/aarch64-linux-gnu "$work/deb-arm64/usr/bin/portcheck")
arm_static_run=(qemu-aarch64 "$arm_static")
for kind in static deb; do
  if [ $kind = static ]; then run=("${arm_static_run[@]}"); else run=("${arm_deb_run[@]}"); fi
  port=$(bash tools/free-port.sh)
  check "arm64 $kind under qemu: a free port is probed" \
    "input port: bind 0, port:$port
no error
$request
[exit 0]" "$(echo "$port" | "${run[@]}"; echo "[exit $?]")"
  port=$(bash tools/free-port.sh)
  hold_port "$port"
  check "arm64 $kind under qemu: a held port's lines and owners" \
    "input port: $(held_lines "$port")
$request
[exit 0]" "$(echo "$port" | "${run[@]}"; echo "[exit $?]")"
  release_ports
  # The lines above came from /proc/net: qemu-user passes no netlink socket.
  check "arm64 $kind under qemu reads /proc/net and opens no netlink socket" "proc-net=yes netlink=no" \
    "$(echo "$port" | strace -f -e trace=socket,openat "${run[@]}" 2>&1 >/dev/null |
       awk '/"\/proc\/net\/tcp"/ { p = 1 } /AF_NETLINK/ { n = 1 }
            END { printf "proc-net=%s netlink=%s", p ? "yes" : "no", n ? "yes" : "no" }')"
done

# --- the Windows .zip
zip=dist/portcheck-$version-windows-x64.zip
check "the .zip holds LICENSE.txt, README.txt and portcheck.exe, at its top" \
  "LICENSE.txt README.txt portcheck.exe" \
  "$(unzip -Z1 "$zip" | sort | tr '\n' ' ' | sed 's/ $//')"
mkdir "$work/zip"
unzip -q "$zip" -d "$work/zip"
for text in README.txt LICENSE.txt; do
  lines=$(wc -l <"$work/zip/$text")
  check "every line of $text ends in CRLF ($lines lines)" "$lines" "$(grep -c $'\r$' "$work/zip/$text")"
done
check "LICENSE.txt is LICENSE" "same" \
  "$(tr -d '\r' <"$work/zip/LICENSE.txt" | cmp -s - LICENSE && echo same || echo differ)"
check "README.txt is packaging/README-windows.txt" "same" \
  "$(tr -d '\r' <"$work/zip/README.txt" | cmp -s - packaging/README-windows.txt && echo same || echo differ)"
exe=$work/zip/portcheck.exe
# The resource's strings, UTF-16: each name followed by its value.
resource=$(strings -el "$exe")
version_value() { grep -A1 -x "$1" <<<"$resource" | sed -n 2p; }
check "strings -el portcheck.exe | grep FileVersion" "FileVersion" "$(grep -x FileVersion <<<"$resource" || true)"
check "FileVersion is $version" "$version" "$(version_value FileVersion)"
check "ProductVersion is $version" "$version" "$(version_value ProductVersion)"
check "ProductName" "portcheck" "$(version_value ProductName)"
check "OriginalFilename" "portcheck.exe" "$(version_value OriginalFilename)"
check "FileDescription" "$(sed -n 's/^project(.*DESCRIPTION "\([^"]*\)".*/\1/p' CMakeLists.txt)" \
  "$(version_value FileDescription)"
check "LegalCopyright names the authors and the licence" "yes" \
  "$(version_value LegalCopyright | grep -q 'the portcheck authors.*MIT' && echo yes || echo no)"
check "the manifest asks for asInvoker and names Windows 10/11" "yes" \
  "$(grep -aq 'level="asInvoker"' "$exe" && grep -aq '8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a' "$exe" &&
     echo yes || echo no)"
pe=$(x86_64-w64-mingw32-objdump -p "$exe")
check "ASLR, high-entropy VA and NX" "DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT" \
  "$(grep -Eo 'HIGH_ENTROPY_VA|DYNAMIC_BASE|NX_COMPAT' <<<"$pe" | sort | tr '\n' ' ' | sed 's/ $//')"
check "no link time in the PE header" "0" \
  "$(od -An -tu4 -j $(($(od -An -tu4 -j 60 -N4 "$exe") + 8)) -N4 "$exe" | tr -d ' ')"
check "portcheck.exe is stripped" "no symbols" \
  "$(x86_64-w64-mingw32-objdump -t "$exe" | grep -o 'no symbols' || echo symbols)"

exit $((failures > 0))
