#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages that building and testing
# portcheck need and that this machine lacks, the release and its checks
# included; with "bench", also what the benchmark runs; with "fresh-root",
# also what tools/check-fresh-root.sh needs. Does nothing when all are there.
set -euo pipefail

packages=(
  cmake ninja-build g++ libgtest-dev       # native build and tests
  g++-mingw-w64-x86-64-posix               # Windows cross build
  wine64                                   # Windows tests
  util-linux                               # flock, for the Wine prefix
  clang libclang-rt-14-dev                 # libFuzzer with the sanitizers
  dpkg-dev file man-db                     # the .deb, its dependencies, its man page
  git zip unzip                            # the release: commit date, the .zip
  g++-aarch64-linux-gnu binutils-aarch64-linux-gnu  # the arm64 builds
  lintian qemu-user socat strace mount     # the release's checks
  iproute2                                 # the kernel filter test's veth pair
)
if [ "${1:-}" = bench ]; then
  packages+=(hyperfine time gnuplot-nox strace iproute2 net-tools lsof)
fi
if [ "${1:-}" = fresh-root ]; then
  packages+=(mmdebstrap diffoscope-minimal)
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
