#!/usr/bin/env bash
# deb-depends.sh BINARY: the Depends field of a .deb that holds BINARY, from
# the symbol versions it needs (readelf -V): for each library's package,
# the version that brought the newest of them, as the Debian symbols file of
# that package on this machine names it (its "NODE@NODE VERSION" line). The
# same for a cross-built binary: Debian's cross libraries are built from the
# same sources as this machine's, and a version node means the same there.
set -euo pipefail
binary=$1
arch=$(dpkg --print-architecture)

# package LIBRARY: the Debian package of a shared library (its soname).
package() {
  case $1 in
    libc.so.6 | libm.so.6 | ld-linux*.so.* | libpthread.so.0 | libdl.so.2 | librt.so.1) echo libc6 ;;
    libstdc++.so.6) echo libstdc++6 ;;
    libgcc_s.so.1) echo libgcc-s1 ;;
    *) echo "deb-depends.sh: no package known for $1, which $binary needs" >&2; exit 1 ;;
  esac
}
# node_version PACKAGE NODE: the version of PACKAGE that brought NODE.
node_version() {
  local symbols=/var/lib/dpkg/info/$1:$arch.symbols version
  [ -f "$symbols" ] || symbols=/var/lib/dpkg/info/$1.symbols
  version=$(awk -v node="$2@$2" '$1 == node { print $2; exit }' "$symbols" 2>/dev/null)
  [ -n "$version" ] || { echo "deb-depends.sh: $symbols names no version for $2" >&2; exit 1; }
  echo "$version"
}

# "LIBRARY NODE" for each version node the binary needs.
needs=$(LC_ALL=C readelf -VW "$binary" | awk '
  /^Version needs section/ { inside = 1; next }
  /^Version (definition|symbols) section/ { inside = 0 }
  inside && / File: / { for (i = 1; i < NF; i++) if ($i == "File:") library = $(i + 1) }
  inside && / Name: / { for (i = 1; i < NF; i++) if ($i == "Name:") print library, $(i + 1) }')
[ -n "$needs" ] || { echo "deb-depends.sh: $binary needs no versioned symbol" >&2; exit 1; }

declare -A newest
while read -r library node; do
  name=$(package "$library")
  version=$(node_version "$name" "$node")
  if [ -z "${newest[$name]:-}" ] || dpkg --compare-versions "$version" gt "${newest[$name]}"; then
    newest[$name]=$version
  fi
done <<<"$needs"
for name in "${!newest[@]}"; do echo "$name (>= ${newest[$name]})"; done | LC_ALL=C sort | paste -sd, | sed 's/,/, /g'
