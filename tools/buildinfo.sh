#!/usr/bin/env bash
# buildinfo.sh VERSION COMMIT: prints the record of a release build, in the
# fields of a Debian .buildinfo: the source, its commit and date, the
# machine, and the Debian packages whose contents went into the files (the
# compilers, the C and C++ libraries that the static binaries and the .exe
# hold, binutils, and the tools that pack them), each with its version.
# With the same packages, the same commit gives the same files.
set -euo pipefail
version=$1 commit=$2

# major COMPILER: its major version, as Debian names its packages.
major() { local v; v=$("$1" -dumpversion); echo "${v%%[.-]*}"; }
native=$(major g++) arm64=$(major aarch64-linux-gnu-g++)
packages=(
  g++ "g++-$native" "gcc-$native" "cpp-$native" "libgcc-$native-dev" "libstdc++-$native-dev" libc6-dev
  linux-libc-dev binutils binutils-x86-64-linux-gnu
  g++-aarch64-linux-gnu "g++-$arm64-aarch64-linux-gnu" "gcc-$arm64-aarch64-linux-gnu"
  "libgcc-$arm64-dev-arm64-cross" "libstdc++-$arm64-dev-arm64-cross" libc6-dev-arm64-cross
  binutils-aarch64-linux-gnu
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix-runtime
  mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
  cmake ninja-build dpkg dpkg-dev tar gzip xz-utils zip
)
# Listed when there: the arm64 kernel headers, which not every release
# packs apart.
optional=(linux-libc-dev-arm64-cross)
installed=$({ dpkg-query -W -f='${db:Status-Status} ${Package} (= ${Version})\n' \
                "${packages[@]}" "${optional[@]}" 2>/dev/null || true; } |
            sed -n 's/^installed //p' | LC_ALL=C sort -u)
for package in "${packages[@]}"; do
  grep -q "^$package " <<<"$installed" ||
    { echo "buildinfo.sh: $package, which the release is built with, is not installed" >&2; exit 1; }
done

echo "Format: 1.0"
echo "Source: portcheck"
echo "Version: $version"
echo "Commit: $commit"
echo "Source-Date-Epoch: $SOURCE_DATE_EPOCH"
echo "Build-Architecture: $(dpkg --print-architecture)"
echo "Build-Origin: $(. /etc/os-release && echo "$PRETTY_NAME")"
echo "Installed-Build-Depends:"
sed 's/^/ /; $!s/$/,/' <<<"$installed"
