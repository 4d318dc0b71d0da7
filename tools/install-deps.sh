#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages that building and testing
# portcheck need and that this machine lacks; with "bench", also what the
# benchmark runs. Does nothing when all are there.
set -euo pipefail

packages=(
  cmake ninja-build g++ libgtest-dev       # native build and tests
  g++-mingw-w64-x86-64-posix               # Windows cross build
  wine64                                   # Windows tests
  util-linux                               # flock, for the Wine prefix
  clang libclang-rt-14-dev                 # libFuzzer with the sanitizers
  dpkg-dev file man-db                     # the .deb, its dependencies, its man page
)
if [ "${1:-}" = bench ]; then
  packages+=(hyperfine time gnuplot-nox strace iproute2 net-tools lsof)
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q "${missing[@]}"
