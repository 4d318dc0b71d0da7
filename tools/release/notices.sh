#!/usr/bin/env bash
# notices.sh COMPILER DIR: writes into DIR the licence notices of the
# libraries that COMPILER links into a static portcheck, each with the
# Debian copyright file of the package that holds the library as linked
# (found by dpkg -S, so on Debian 12 and 13 alike):
#   LICENSE-glibc.txt      Linux: the GNU C Library (LGPL-2.1+), with the
#                          Debian version of the source it was built from,
#                          which the build record names too
#   LICENSE-gcc.txt        both: libstdc++ and libgcc (GPL-3 with the GCC
#                          Runtime Library Exception)
#   LICENSE-mingw-w64.txt  Windows: mingw-w64's winpthreads
# For a Windows compiler (mingw-w64) the files have CRLF line ends, as the
# .zip's other texts do.
set -euo pipefail
compiler=$1 dir=$2
windows=no
[[ $compiler != *mingw* ]] || windows=yes

# holder LIBRARY: the Debian package of the file that COMPILER links as
# LIBRARY (libc.a, ...).
holder() {
  local path
  path=$(realpath -- "$("$compiler" -print-file-name="$1")")
  [ -f "$path" ] || { echo "notices.sh: $compiler links no $1" >&2; exit 1; }
  dpkg -S "$path" | sed -n '1{s/: [^:]*$//; s/:[a-z0-9]*$//; p}'
}
# built_from PACKAGE: "PACKAGE VERSION, of Debian's source package SOURCE
# VERSION", and where Debian's snapshot archive keeps that source.
built_from() {
  local version source source_version
  version=$(dpkg-query -W -f='${Version}' "$1")
  read -r source source_version < <(dpkg-query -W -f='${source:Package} ${source:Version}\n' "$1")
  echo "$1 $version, of Debian's source package $source $source_version,"
  echo "whose exact source is at https://snapshot.debian.org/package/$source/$source_version/"
}
# notice FILE PACKAGE...: DIR/FILE, the text on its standard input, then
# the copyright file of each PACKAGE (each different one once).
notice() {
  local file=$1 package shown=()
  shift
  {
    cat
    for package in "$@"; do
      local copyright=/usr/share/doc/$package/copyright seen=no
      for other in "${shown[@]}"; do cmp -s "$other" "$copyright" && seen=yes; done
      [ $seen = no ] || continue
      printf '\n===== Debian'"'"'s copyright file of %s =====\n\n' "$package"
      cat "$copyright"
      shown+=("$copyright")
    done
  } | if [ $windows = yes ]; then sed 's/\r$//; s/$/\r/'; else cat; fi >"$dir/$file"
}

stdcxx=$(holder libstdc++.a) gcc=$(holder libgcc.a)
if [ $windows = no ]; then
  glibc=$(holder libc.a)
  notice LICENSE-glibc.txt "$glibc" <<EOF
portcheck is linked statically: its binary holds parts of the GNU C
Library (glibc), which is free software under the GNU Lesser General
Public License, version 2.1 or later, as Debian builds it:
$(built_from "$glibc")
and the build record of this release names the same version. portcheck's
own source, from which its binary is built again against another glibc,
is this release's source tarball.
EOF
fi
notice LICENSE-gcc.txt "$stdcxx" "$gcc" <<EOF
portcheck is linked statically: its binary holds parts of GCC's runtime
libraries, libstdc++ and libgcc, which are free software under the GNU
General Public License, version 3, with the GCC Runtime Library
Exception, as Debian builds them:
libstdc++: $(built_from "$stdcxx")
libgcc: $(built_from "$gcc")
EOF
if [ $windows = yes ]; then
  winpthreads=$(holder libwinpthread.a)
  notice LICENSE-mingw-w64.txt "$winpthreads" <<EOF
portcheck.exe is linked statically: it holds mingw-w64's winpthreads
library (its "Files: mingw-w64-libraries/winpthreads/*" below), as Debian
builds it:
$(built_from "$winpthreads")
EOF
fi
