#!/usr/bin/env bash
# usage: tools/install-deps.sh [--list] [bench | fresh-root | release]
# Installs, with apt-get, the Debian packages that building and testing
# portcheck need and that this machine lacks, the release and its checks
# included; with "bench", also what the benchmark runs; with "fresh-root",
# also what tools/check-fresh-root.sh needs; with "release", only what
# tools/release.sh needs. With --list first, prints the names and installs
# nothing. Does nothing when all are there.
# Names that differ between Debian releases are those of the running one
# (the clang runtime is the installed clang's, or the one apt would
# install). No recommended packages: each one that is needed is named here.
set -euo pipefail

list=no
[ "${1:-}" != --list ] || { list=yes; shift; }
# What tools/release.sh builds and packs with (and strace, which tells
# which packages it used); a release on a Debian other than 12 also needs
# mmdebstrap, for the Debian 12 root it is built in, and mount, with which
# mmdebstrap and tools/release/release-in-root.sh mount /proc and /dev
# there (mmdebstrap only recommends it, and a fresh Debian 13 lacks it).
release_packages=(
  cmake ninja-build g++ g++-mingw-w64-x86-64-posix g++-aarch64-linux-gnu binutils-aarch64-linux-gnu
  dpkg-dev git zip strace
)
[ "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")" = bookworm ] || release_packages+=(mmdebstrap mount)
packages=(
  "${release_packages[@]}"
  cmake ninja-build g++ libgtest-dev       # native build and tests
  g++-mingw-w64-x86-64-posix               # Windows cross build
  wine wine64                              # Windows tests: the wine command and its 64-bit loader
  util-linux                               # flock, for the Wine prefix; setpriv
  clang                                    # libFuzzer, with the runtime below
  llvm                                     # llvm-profdata and llvm-cov, for the coverage
  clang-format-19 clang-tidy-19            # pinned: Debian 12 and 13 both ship 19
  dpkg-dev file man-db                     # the .deb, its dependencies, its man page
  git zip unzip xz-utils                   # the release: commit, source tarball, the .zip
  g++-aarch64-linux-gnu binutils-aarch64-linux-gnu  # the arm64 builds
  lintian qemu-user socat strace mount     # the release's checks
  iproute2                                 # the kernel filter test's veth pair
  openssh-client                           # ssh-keygen: the release's signature
)
if [ "${1:-}" = bench ]; then
  packages+=(hyperfine time gnuplot-nox strace iproute2 net-tools lsof)
fi
if [ "${1:-}" = fresh-root ]; then
  packages+=(mmdebstrap diffoscope-minimal)
fi
if [ "${1:-}" = release ]; then
  packages=("${release_packages[@]}")
fi
if [ $list = yes ]; then
  printf '%s\n' "${packages[@]}" | sort -u
  exit 0
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
# clang_runtime: libclang-rt-N-dev for clang-N, the clang that is installed
# or that apt would install.
clang_runtime() {
  local depends
  if installed clang; then
    depends=$(dpkg-query -W -f='${Depends}' clang)
  else
    depends=$(apt-cache show --no-all-versions clang 2>/dev/null | sed -n 's/^Depends: //p')
  fi
  sed -n 's/^.*\bclang-\([0-9][0-9]*\)\b.*$/libclang-rt-\1-dev/p' <<<"$depends" | head -1
}

missing=()
for package in "${packages[@]}"; do installed "$package" || missing+=("$package"); done
needs_clang=yes
[ "${1:-}" != release ] || needs_clang=no
runtime=$(clang_runtime)
if [ $needs_clang = no ]; then runtime=none; fi
{ [ "$runtime" = none ] || { [ -n "$runtime" ] && installed "$runtime"; }; } && [ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
# After the update apt knows which clang it would install.
if [ $needs_clang = yes ]; then
  runtime=$(clang_runtime)
  [ -n "$runtime" ] || { echo "install-deps.sh: apt knows no clang package" >&2; exit 1; }
  installed "$runtime" || missing+=("$runtime")
fi
echo "installing: ${missing[*]}"
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
