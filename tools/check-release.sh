#!/usr/bin/env bash
# usage: tools/check-release.sh (no arguments; after tools/release.sh)
# Checks the release that tools/release.sh made in dist/:
# - SHA256SUMS lists the eight files and sha256sum -c accepts them; the
#   README's Download section names them all, and counts them right;
# - the source tarball is the commit's tree, which records its commit, date
#   and version; the build record names the commit and the Debian packages
#   the build used, at their versions, and none that it did not use;
# - SHA256SUMS.sig, made with a throwaway key, passes the ssh-keygen -Y
#   verify of docs/releasing.md, and a changed SHA256SUMS does not;
# - lintian finds no error and no warning in either .deb, and each .deb's
#   Depends names what its binary's symbol versions need;
# - `cmake --install` writes the binary, the man page and the plain
#   documents, no file of Debian's;
# - a packager's _FORTIFY_SOURCE level is kept, and branch protection is on
#   in every object; the binaries carry its property only where every
#   start file does, which Debian's do not;
# - the Linux binaries are hardened, stripped and carry the version, and the
#   man pages carry it in their footer;
# - the x86-64 tarball's portcheck, alone in an empty root (only /proc and
#   /dev/null beside it), answers a free port and a held one (not checked
#   where / is no mount point, as in a plain chroot: see tools/lib/check.sh);
# - both arm64 files run under qemu-aarch64, where the kernel's sock_diag is
#   out of reach and /proc/net answers: a free port, and a held port's lines;
# - the .zip holds portcheck.exe, README.txt and LICENSE.txt in one folder,
#   both texts with
#   CRLF line ends, and the .exe its version resource, manifest and
#   ASLR/high-entropy VA/NX flags, stripped and with no link time;
# - the tarballs and the .zip hold the licences of the libraries their
#   binaries embed (glibc's naming its Debian source), and the man page
#   carries the release's date;
# - on Debian 12, the release made again from its source tarball by a uid
#   with no passwd entry, with no tzdata and no bfd plugins, is the same,
#   byte for byte, its build record and SHA256SUMS included.
# Needs root (chroot, mount) and the packages of tools/install-deps.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib/as-owner.sh
become_root "$PWD/tools/check-release.sh" "$@"
source tools/lib/check.sh
source tools/lib/held-port.sh

version=$(as_owner bash cmake/version.sh --release)
work=$(mktemp -d)
trap 'release_ports; rm -rf "$work"' EXIT
request="Press any key to continue . . . "

# --- checksums
names=(portcheck-$version-linux-aarch64.tar.gz portcheck-$version-linux-x86_64.tar.gz
       portcheck-$version-windows-x64.zip portcheck_${version}_amd64.deb portcheck_${version}_arm64.deb
       portcheck-$version.tar.gz portcheck-$version-build-record.txt)
signature=()
[ ! -f dist/SHA256SUMS.sig ] || signature=(SHA256SUMS.sig)
check "SHA256SUMS names the five packages, the source tarball and the build record" \
  "$(printf '%s\n' "${names[@]}" | sort)" "$(awk '{ print $2 }' dist/SHA256SUMS | sort)"
check "dist/ holds them and SHA256SUMS (and its signature, if signed), nothing else" \
  "$(printf '%s\n' "${names[@]}" SHA256SUMS "${signature[@]}" | sort)" "$(ls dist | sort)"
check "sha256sum -c accepts them" "$(printf '%s: OK\n' "${names[@]}" | sort)" \
  "$(cd dist && sha256sum -c SHA256SUMS 2>&1 | sort)"
# The Download section: "A release is the N files ... (version X here)",
# then a table with a row for each, and one for the signature.
download=$(awk '/^## Download$/ { inside = 1; next } inside && /^## / { exit } inside' README.md)
example=$(tr '\n' ' ' <<<"$download" | sed -n 's/.*(version \([^ ]*\) here).*/\1/p')
number_words=(zero one two three four five six seven eight nine ten eleven twelve)
check "the README says a release is the $((${#names[@]} + 1)) files" "${number_words[${#names[@]} + 1]}" \
  "$(tr '\n' ' ' <<<"$download" | sed -n 's/.*A release is the \([a-z]*\) files.*/\1/p')"
check "its table has a row for each file of dist/ and for SHA256SUMS.sig" \
  "$(printf '%s\n' "${names[@]}" SHA256SUMS SHA256SUMS.sig | sort)" \
  "$(sed -n 's/^| `\([^`]*\)` |.*/\1/p' <<<"$download" | sed "s/${example//./\\.}/$version/" | sort)"

# --- the source tarball and the build record
# The clone is read as its owner: git refuses another user's repository.
commit=$(as_owner git rev-parse HEAD)
[ ! -f "dist/portcheck-$version.tar.gz" ] || tar -C "$work" -xzf "dist/portcheck-$version.tar.gz"
# The tree's files, the commit's where it is clean, and the list of them.
check "the source tarball holds the tree's files, in portcheck-$version/, and packaging/archive-files" \
  "$({ as_owner git ls-files --cached --others --exclude-standard; echo packaging/archive-files; } |
     while IFS= read -r f; do if [ -e "$f" ] || [ "$f" = packaging/archive-files ]; then echo "$f"; fi; done |
     sort)" \
  "$(cd "$work/portcheck-$version" && find . -type f -printf '%P\n' | sort)"
check "its packaging/archive-files lists every other file with its SHA-256" "$(find "$work/portcheck-$version" -type f | wc -l) OK" \
  "$(($(wc -l <"$work/portcheck-$version/packaging/archive-files") + 1))\
 $(cd "$work/portcheck-$version" && sha256sum --quiet -c packaging/archive-files >/dev/null 2>&1 && echo OK || echo FAILED)"
check "its packaging/archive-info names the commit, its date and the version" \
  "commit $commit date $(as_owner git log -1 --format=%ct HEAD) version $version" \
  "$(grep -sE '^(commit|date|version) ' "$work/portcheck-$version/packaging/archive-info" | tr '\n' ' ' | sed 's/ $//')"
record=dist/portcheck-$version-build-record.txt
check "the build record names the commit and the version" "Commit: $commit Version: $version" \
  "$(grep -s '^Commit: ' "$record") $(grep -s '^Version: ' "$record")"
check "the build record names the Maintainer that both .debs name" \
  "$(dpkg-deb -f "dist/portcheck_${version}_amd64.deb" Maintainer) $(dpkg-deb -f "dist/portcheck_${version}_arm64.deb" Maintainer)" \
  "$(sed -n 's/^Maintainer: //p' "$record") $(sed -n 's/^Maintainer: //p' "$record")"
# Its packages were those of Debian 12: here only where this is Debian 12.
if [ "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")" = bookworm ]; then
  compiler=$(g++ -dumpversion) compiler=${compiler%%.*}
  # dpkg-deb packs with liblzma, not with xz-utils' xz.
  for package in "g++-$compiler" libc6-dev "libstdc++-$compiler-dev" linux-libc-dev g++-mingw-w64-x86-64-posix \
                 mingw-w64-x86-64-dev libc6-dev-arm64-cross binutils-aarch64-linux-gnu cmake dpkg liblzma5 zip; do
    check "the build record names $package at its version here" \
      " $(dpkg-query -W -f='${Package} (= ${Version})' "$package")" \
      "$(grep -s "^ $package (" "$record" | sed 's/,$//')"
  done
  check "it names no package that the build does not use" "" \
    "$(grep -oE '^ (wine|lintian|qemu-user|clang|xz-utils|socat) ' "$record" || true)"
  check "each package it names is installed here at that version" "" \
    "$(sed -n 's/^ \([^ ]*\) (= \(.*\)),\{0,1\}$/\1 \2/p' "$record" | while read -r package at; do
         [ "$(dpkg-query -W -f='${Version}' "$package" 2>/dev/null)" = "$at" ] || echo "$package $at"; done)"
else
  echo "not checked: the build record's packages against this machine's, as this is not Debian 12"
fi

# --- the signature, with a throwaway key
ssh-keygen -q -t ed25519 -N '' -C throwaway -f "$work/key"
mkdir "$work/signed"
cp dist/SHA256SUMS "$work/signed/"
check "without PORTCHECK_SIGNING_KEY, no signature, and it says so" "unsigned, no .sig" \
  "$(env -u PORTCHECK_SIGNING_KEY bash tools/release/sign-release.sh "$work/signed" | grep -q 'not signed' && echo unsigned),\
 $([ -e "$work/signed/SHA256SUMS.sig" ] && echo .sig || echo no .sig)"
PORTCHECK_SIGNING_KEY=$work/key bash tools/release/sign-release.sh "$work/signed" >/dev/null || true
# The command of docs/releasing.md, in the folder of the download and the
# maintainer's allowed_signers line.
verify=$(grep -m1 '^ssh-keygen -Y verify ' docs/releasing.md || true)
identity=$(sed -n 's/.* -I \([^ ]*\) .*/\1/p' <<<"$verify")
echo "$identity namespaces=\"file\" $(cat "$work/key.pub")" >"$work/signed/allowed_signers"
check "the ssh-keygen -Y verify of docs/releasing.md accepts the signature" \
  "Good \"file\" signature for $identity with ED25519 key $(ssh-keygen -l -f "$work/key.pub" | cut -d' ' -f2)
[exit 0]" \
  "$(cd "$work/signed" && bash -c "$verify" 2>&1; echo "[exit $?]")"
echo "# changed" >>"$work/signed/SHA256SUMS"
check "and refuses a changed SHA256SUMS" "refused" \
  "$(cd "$work/signed" && bash -c "$verify" >/dev/null 2>&1 && echo accepted || echo refused)"

# --- lintian, on both .debs
for arch in amd64 arm64; do
  deb=dist/portcheck_${version}_$arch.deb
  lintian_out=$(lintian --fail-on error,warning "$deb" 2>&1 | grep -v '^running with root privileges' || true)
  check "lintian: no error, no warning in the $arch .deb" "" "$lintian_out"
  check "lintian accepts it (exit status)" 0 "$(lintian --fail-on error,warning "$deb" >/dev/null 2>&1; echo $?)"
done

# --- each .deb's Depends, from its binary's symbol versions
for arch in amd64 arm64; do
  mkdir -p "$work/deb-$arch"
  dpkg-deb -x "dist/portcheck_${version}_$arch.deb" "$work/deb-$arch"
done
depends_amd64=$(dpkg-deb -f "dist/portcheck_${version}_amd64.deb" Depends)
depends_arm64=$(dpkg-deb -f "dist/portcheck_${version}_arm64.deb" Depends)
mkdir -p "$work/shlibdeps/debian"
printf 'Source: portcheck\n\nPackage: portcheck\nArchitecture: any\n' >"$work/shlibdeps/debian/control"
check "the amd64 .deb depends on what dpkg-shlibdeps finds for its binary" \
  "$(cd "$work/shlibdeps" && dpkg-shlibdeps -O "$work/deb-amd64/usr/bin/portcheck" 2>/dev/null |
     sed -n 's/^shlibs:Depends=//p')" "$depends_amd64"
check "the arm64 .deb depends on the same packages and versions" "$depends_amd64" "$depends_arm64"
# newest NODE-PREFIX BINARY: the newest version the binary needs of that
# prefix, by the version node's name (GLIBC_2.34 is glibc 2.34).
newest() { readelf -VW "$2" | grep -o " Name: $1[0-9.]*" | sed "s/.*$1//" | sort -V | tail -1; }
for arch in amd64 arm64; do
  binary=$work/deb-$arch/usr/bin/portcheck
  depends=depends_$arch
  check "the $arch .deb's libc6 is the newest GLIBC_ its binary needs" "libc6 (>= $(newest GLIBC_ "$binary"))" \
    "$(tr ',' '\n' <<<"${!depends}" | grep -o 'libc6 (>= [^)]*)')"
  check "its libstdc++6 has a version, as its binary needs GLIBCXX_$(newest GLIBCXX_ "$binary")" "yes" \
    "$(grep -Eq 'libstdc\+\+6 \(>= [0-9]' <<<"${!depends}" && echo yes || echo no)"
done

# The man page's date: a release's section of CHANGELOG.md, or the commit's.
release_date=$(sed -n "s/^## ${version//./\\.} (\([0-9-]*\))\$/\1/p" CHANGELOG.md)
[ -n "$release_date" ] || release_date=$(date -u -d "@$(as_owner bash cmake/version.sh --date)" +%Y-%m-%d)

# release_build PRESET: the release's build of PRESET: in build/debian-12/
# where release.sh made it in a Debian 12 root.
release_build() { if [ -d build/debian-12 ]; then echo "build/debian-12/$1"; else echo "build/$1"; fi; }

# --- what `cmake --install` writes, on any Linux
chmod 755 "$work"
install -d -o "$(stat -c %u .)" "$work/installed"
# The release's build, where it was made here (not in a Debian 12 root).
installing=build/release
if [ "$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' build/release/CMakeCache.txt 2>/dev/null)" != "$PWD" ]; then
  installing=$work/install-build
  install -d -o "$(stat -c %u .)" "$installing"
  as_owner cmake -S . -B "$installing" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  as_owner cmake --build "$installing" >/dev/null
fi
as_owner cmake --install "$installing" --prefix "$work/installed" >/dev/null
check "cmake --install writes the binary, the man page, LICENSE, README.md and CHANGELOG.md" \
  "bin/portcheck share/doc/portcheck/CHANGELOG.md share/doc/portcheck/LICENSE share/doc/portcheck/README.md share/man/man1/portcheck.1.gz" \
  "$(cd "$work/installed" && find . -type f -printf '%P\n' | sort | tr '\n' ' ' | sed 's/ $//')"

# The static binaries, unpacked here for the checks of branch protection
# below and of the Linux binaries after.
x86_static_binary=$work/static-x86_64/portcheck-$version-linux-x86_64/portcheck
arm_static_binary=$work/static-aarch64/portcheck-$version-linux-aarch64/portcheck
for machine in x86_64 aarch64; do
  mkdir -p "$work/static-$machine"
  tar -C "$work/static-$machine" -xzf "dist/portcheck-$version-linux-$machine.tar.gz"
done

# --- the compiler flags: a packager's fortification level is kept, and
# branch protection is on
# fortify_level CXXFLAGS: the level of the last _FORTIFY_SOURCE on main.cc's
# compile line of a release build configured with those CXXFLAGS.
fortify_level() {
  local dir
  dir=$(mktemp -d "$work/flags.XXXXXX")
  CXXFLAGS=$1 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  ninja -C "$dir" -t commands portcheck | grep -- ' -c .*/main\.cc' | grep -o -- '-D_FORTIFY_SOURCE=[0-9]' |
    tail -1 | sed 's/.*=//'
}
for case in "=2" "-g -O2 -D_FORTIFY_SOURCE=3=3" "-O2 -D_FORTIFY_SOURCE=2=2" "-O2 -D_FORTIFY_SOURCE=1=2"; do
  check "with CXXFLAGS \"${case%=*}\", main.cc is fortified at level ${case##*=}" "${case##*=}" \
    "$(fortify_level "${case%=*}")"
done
# property ELF: the x86 or AArch64 feature property of an object or binary.
property() { readelf -nW "$1" | sed -n 's/.*Properties: \(x86 feature\|AArch64 feature\): /\1: /p'; }
for preset in release release-static release-arm64 release-arm64-static; do
  expected="x86 feature: IBT, SHSTK"
  case $preset in release-arm64*) expected="AArch64 feature: BTI, PAC" ;; esac
  check "every object of $preset is built with branch protection ($expected)" "" \
    "$({ find "$(release_build "$preset")/src" -name '*.o' | grep . || echo "no objects in build/$preset/src"; } |
       while read -r object; do [ "$(property "$object")" = "$expected" ] || echo "$object"; done)"
done
# A binary is marked only when every start file the linker adds is too,
# which Debian 12's and 13's C library's (Scrt1.o, rcrt1.o, crti.o, crtn.o)
# are not: then its binaries carry no such property, as docs/releasing.md
# says, and this checks that they carry none rather than a false one.
for arch in amd64 arm64; do
  compiler=g++ expected="x86 feature: IBT, SHSTK" static=$x86_static_binary
  [ $arch = amd64 ] || compiler=aarch64-linux-gnu-g++ expected="AArch64 feature: BTI, PAC" static=$arm_static_binary
  for kind in deb static; do
    starts=(Scrt1.o crti.o crtbeginS.o crtendS.o crtn.o) binary=$work/deb-$arch/usr/bin/portcheck
    [ $kind = deb ] || starts=(rcrt1.o crti.o crtbeginS.o crtendS.o crtn.o) binary=$static
    unmarked=$(for start in "${starts[@]}"; do
                 file=$("$compiler" -print-file-name="$start")
                 [ "$(property "$file")" = "$expected" ] || echo "$start"; done | tr '\n' ' ')
    if [ -z "$unmarked" ]; then
      check "the $arch $kind binary is marked: $expected" "$expected" "$(property "$binary")"
    else
      check "the $arch $kind binary carries no $expected, as its start files do not (${unmarked% })" "" \
        "$(property "$binary")"
    fi
  done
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
for machine in x86_64 aarch64; do
  tar -C "$work" -xzf "dist/portcheck-$version-linux-$machine.tar.gz"
  check "the $machine tarball is one folder of seven files" \
    "CHANGELOG.md LICENSE LICENSE-gcc.txt LICENSE-glibc.txt README.txt portcheck portcheck.1" \
    "$(cd "$work/portcheck-$version-linux-$machine" && ls | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')"
  check "its README.txt is packaging/README-linux.txt, CHANGELOG.md and LICENSE the tree's" "same" \
    "$(cmp -s packaging/README-linux.txt "$work/portcheck-$version-linux-$machine/README.txt" &&
       cmp -s CHANGELOG.md "$work/portcheck-$version-linux-$machine/CHANGELOG.md" &&
       cmp -s LICENSE "$work/portcheck-$version-linux-$machine/LICENSE" && echo same || echo differ)"
  check "its man page is plain roff with the version in the footer" "portcheck $version" \
    "$(sed -n 's/^\.TH PORTCHECK 1 [^ ]* "\([^"]*\)".*/\1/p' "$work/portcheck-$version-linux-$machine/portcheck.1")"
  check "and the release's date: its CHANGELOG.md section's, or its commit's" "$release_date" \
    "$(sed -n 's/^\.TH PORTCHECK 1 "\([^"]*\)".*/\1/p' "$work/portcheck-$version-linux-$machine/portcheck.1")"
  # The libraries the static binary holds: glibc, from the Debian package
  # and version that the build record names, and GCC's runtime.
  libc=libc6-dev
  [ $machine = x86_64 ] || libc=libc6-dev-arm64-cross
  notices=$work/portcheck-$version-linux-$machine
  check "its LICENSE-glibc.txt is the LGPL notice of the record's $libc, with where its source is" "yes yes yes" \
    "$(grep -q 'Lesser General Public License' "$notices/LICENSE-glibc.txt" && echo yes || echo no)\
 $(grep -qF "$(sed -n "s/^ $libc (= \(.*\)),\{0,1\}\$/$libc \1,/p" "$record")" "$notices/LICENSE-glibc.txt" &&
   echo yes || echo no) $(grep -q '^whose exact source is at https://snapshot.debian.org/package/' \
   "$notices/LICENSE-glibc.txt" && echo yes || echo no)"
  check "its LICENSE-gcc.txt names libstdc++ and libgcc, and the GCC Runtime Library Exception" "yes" \
    "$(grep -q '^libstdc++: ' "$notices/LICENSE-gcc.txt" && grep -q '^libgcc: ' "$notices/LICENSE-gcc.txt" &&
       grep -qi 'GCC RUNTIME LIBRARY EXCEPTION' "$notices/LICENSE-gcc.txt" && echo yes || echo no)"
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
    "$(chk_calls find "$(release_build "$preset")/src" -name '*.o' -exec "$nm" -u {} +)"
done
check "the machines are x86-64 and AArch64" "Advanced Micro Devices X86-64 AArch64 AArch64" \
  "$(for b in "$x86_static" "$arm_static" "$work/deb-arm64/usr/bin/portcheck"; do
       readelf -hW "$b" | sed -n 's/^ *Machine: *//p'; done | tr '\n' ' ' | sed 's/ $//')"
check "the .deb's man page footer carries the version" "yes" \
  "$(MANWIDTH=120 man -l "$work/deb-amd64/usr/share/man/man1/portcheck.1.gz" 2>/dev/null | tail -1 |
     grep -q "portcheck $version" && echo yes || echo no)"

# --- the static x86-64 binary alone in an empty root
if ! root_is_mount; then
  echo "not checked: the static binary alone in an empty root (3 checks), as / is no mount point here"
else  # not indented: the expected outputs span lines
root=$work/empty-root
mkdir -p "$root/proc" "$root/dev"
cp "$x86_static" "$root/portcheck"
port=$(bash tools/lib/free-port.sh)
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
port=$(bash tools/lib/free-port.sh)
hold_port "$port"
check "alone in an empty root, it shows a held port's lines and owners" \
  "input port: $(held_lines "$port")
$request
[exit 0]" \
  "$(echo "$port" | unshare -m sh -c '
       mount -t proc proc "$1/proc" && exec chroot "$1" /portcheck' sh "$root"; echo "[exit $?]")"
release_ports
fi

# --- both arm64 files under qemu-aarch64
arm_deb_run=(qemu-aarch64 -L /usr/aarch64-linux-gnu "$work/deb-arm64/usr/bin/portcheck")
arm_static_run=(qemu-aarch64 "$arm_static")
for kind in static deb; do
  if [ $kind = static ]; then run=("${arm_static_run[@]}"); else run=("${arm_deb_run[@]}"); fi
  port=$(bash tools/lib/free-port.sh)
  check "arm64 $kind under qemu: a free port is probed" \
    "input port: bind 0, port:$port
no error
$request
[exit 0]" "$(echo "$port" | "${run[@]}"; echo "[exit $?]")"
  port=$(bash tools/lib/free-port.sh)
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
folder=portcheck-$version-windows-x64
check "the .zip holds the licences, README.txt and portcheck.exe, in $folder/" \
  "$folder/LICENSE-gcc.txt $folder/LICENSE-mingw-w64.txt $folder/LICENSE.txt $folder/README.txt $folder/portcheck.exe" \
  "$(unzip -Z1 "$zip" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')"
mkdir "$work/zip"
unzip -q "$zip" -d "$work/zip"
check "its LICENSE-gcc.txt names libstdc++ and libgcc, and the GCC Runtime Library Exception" "yes" \
  "$(grep -q '^libstdc++: ' "$work/zip/$folder/LICENSE-gcc.txt" && grep -q '^libgcc: ' "$work/zip/$folder/LICENSE-gcc.txt" &&
     grep -qi 'GCC RUNTIME LIBRARY EXCEPTION' "$work/zip/$folder/LICENSE-gcc.txt" && echo yes || echo no)"
check "its LICENSE-mingw-w64.txt holds winpthreads' licence, whose source the .exe names" "yes yes" \
  "$(grep -q '^Files: mingw-w64-libraries/winpthreads/\*' "$work/zip/$folder/LICENSE-mingw-w64.txt" && echo yes || echo no)\
 $(grep -aq 'winpthreads' "$work/zip/$folder/portcheck.exe" && echo yes || echo no)"
for text in README.txt LICENSE.txt LICENSE-gcc.txt LICENSE-mingw-w64.txt; do
  lines=$(wc -l <"$work/zip/$folder/$text")
  check "every line of $text ends in CRLF ($lines lines)" "$lines" "$(grep -c $'\r$' "$work/zip/$folder/$text")"
done
check "LICENSE.txt is LICENSE" "same" \
  "$(tr -d '\r' <"$work/zip/$folder/LICENSE.txt" | cmp -s - LICENSE && echo same || echo differ)"
check "README.txt is packaging/README-windows.txt" "same" \
  "$(tr -d '\r' <"$work/zip/$folder/README.txt" | cmp -s - packaging/README-windows.txt && echo same || echo differ)"
exe=$work/zip/$folder/portcheck.exe
# The resource's strings, UTF-16: each name followed by its value.
resource=$(strings -el "$exe")
version_value() { grep -A1 -x "$1" <<<"$resource" | sed -n 2p; }
check "strings -el portcheck.exe | grep FileVersion" "FileVersion" "$(grep -x FileVersion <<<"$resource" || true)"
check "FileVersion is $version" "$version" "$(version_value FileVersion)"
check "ProductVersion is $version" "$version" "$(version_value ProductVersion)"
# The numbers of VS_FIXEDFILEINFO, which Windows compares: after its
# signature (BD 04 EF FE), the structure's version, then FileVersion and
# ProductVersion, each as two little-endian DWORDs, high word first.
fixed=$(od -An -v -tu1 "$exe" | tr -s ' \n' '  ' | grep -o ' 189 4 239 254\( [0-9]*\)\{20\}' | head -1)
fixed_version() {  # fixed_version OFFSET: the four numbers at that byte of $fixed
  local b
  read -r -a b <<<"$fixed"
  echo "$((b[$1 + 3] * 256 + b[$1 + 2])).$((b[$1 + 1] * 256 + b[$1])).$((b[$1 + 7] * 256 + b[$1 + 6])).$((b[$1 + 5] * 256 + b[$1 + 4]))"
}
printf 'include(%s/cmake/version.cmake)\nmessage("${PORTCHECK_VERSION_NUMBERS}.${PORTCHECK_VERSION_BUILD}")\n' \
  "$PWD" >"$work/numbers.cmake"
numbers=$(cmake -DPORTCHECK_VERSION="$version" -P "$work/numbers.cmake" 2>&1)
check "the fixed FILEVERSION numbers are $version's, $numbers" "$numbers" "$(fixed_version 8)"
check "the fixed PRODUCTVERSION numbers are the same" "$numbers" "$(fixed_version 16)"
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

# --- the same release again, from its source tarball, where what the
# files do not depend on is otherwise: by a uid with no passwd entry and
# no SHELL (bash then asks the name service), without tzdata's zone files
# and without the plugins in bfd-plugins/ (clang's LLVM ones, here). Only
# where the release was made here, on Debian 12, and / is a mount point.
tarball=dist/portcheck-$version.tar.gz
if [ "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")" != bookworm ] || ! root_is_mount ||
   [ ! -f "$tarball" ]; then
  echo "not checked: the release made again elsewise (3 checks): not Debian 12, no mount point or no source tarball"
else
uid=61000
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
rebuild=$work/rebuild
mkdir -p "$rebuild"
chmod 755 "$work"
tar -C "$rebuild" -xzf "$tarball"
chown -R "$uid:$uid" "$rebuild"
test_flag=
[[ $version != *.dirty ]] || test_flag=--test
hidden=()
for folder in /usr/share/zoneinfo /usr/lib/bfd-plugins; do [ ! -d $folder ] || hidden+=("$folder"); done
unshare -m --propagation private sh -c '
  uid=$1 tree=$2 flag=$3; shift 3
  for folder; do mount -t tmpfs -o ro,size=4k none "$folder" || exit; done
  exec setpriv --reuid="$uid" --regid="$uid" --clear-groups \
    env -u SHELL -u PORTCHECK_SIGNING_KEY HOME=/nonexistent bash "$tree/tools/release.sh" $flag
' sh "$uid" "$rebuild/portcheck-$version" "$test_flag" "${hidden[@]}" >"$work/rebuild.log" 2>&1 || tail -5 "$work/rebuild.log"
made=$rebuild/portcheck-$version/dist
check "made again so, dist/ holds the same files, less the source tarball it was made from" \
  "$(cd dist && ls | grep -v -x -e "portcheck-$version.tar.gz" -e SHA256SUMS.sig | LC_ALL=C sort | paste -sd' ')" \
  "$(ls "$made" 2>/dev/null | LC_ALL=C sort | paste -sd' ')"
check "each the same, byte for byte, the build record included" "" \
  "$(cd dist && for file in *; do [ ! -f "$made/$file" ] || [ "$file" = SHA256SUMS ] || cmp -s "$file" "$made/$file" ||
       echo "$file"; done)"
check "and SHA256SUMS the release's, less the source tarball's line" \
  "$(grep -v " portcheck-$version.tar.gz\$" dist/SHA256SUMS)" "$(cat "$made/SHA256SUMS" 2>/dev/null)"
fi

exit $((failures > 0))
