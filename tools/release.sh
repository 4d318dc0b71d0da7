#!/usr/bin/env bash
# usage: tools/release.sh [--test]
# Makes the release of this commit in dist/ (and nothing else outside
# build/):
#   portcheck-VERSION-windows-x64.zip      portcheck-VERSION-windows-x64/:
#                                          portcheck.exe, README.txt, LICENSE.txt,
#                                          and the licences of what the .exe
#                                          holds: LICENSE-gcc.txt (libstdc++,
#                                          libgcc), LICENSE-mingw-w64.txt
#                                          (winpthreads)
#   portcheck_VERSION_amd64.deb, portcheck_VERSION_arm64.deb
#   portcheck-VERSION-linux-x86_64.tar.gz, portcheck-VERSION-linux-aarch64.tar.gz
#                                          a static portcheck, its man page,
#                                          README.txt, CHANGELOG.md and
#                                          LICENSE in one folder, and
#                                          LICENSE-glibc.txt, LICENSE-gcc.txt
#                                          for the libraries it holds
#   portcheck-VERSION.tar.gz               the source of the commit
#   portcheck-VERSION-build-record.txt     every input that changes the files:
#                                          the commit, its date, the .debs'
#                                          maintainer and the Debian packages
#                                          the build used, with versions
#   SHA256SUMS                             for sha256sum -c
#   SHA256SUMS.sig                         its signature, when
#                                          PORTCHECK_SIGNING_KEY names an
#                                          OpenSSH private key
# VERSION is cmake/version.sh's. It refuses a tree that differs
# from its commit; with --test it makes its release all the same, for
# testing only: its version says "dirty", and it is not signed. A shallow
# clone that does not reach the commit that changed VERSION (a depth-1
# clone, as CI systems check out) is made as VERSION+0~shallow.gHASH,
# which sorts after that release and before every later build.
# The .debs are built on Debian 12, the oldest release they are for, so
# that they install on 12 and 13 alike: on any other Debian, release.sh
# builds the release from the source tarball in a fresh Debian 12 root
# (tools/release/release-in-root.sh), as root.
# The same commit gives the same bytes: every time stamp is the last commit's
# (SOURCE_DATE_EPOCH, unless set), archives hold their files in name order,
# owned by root, and gzip stores no name or time. Run in an unpacked source
# tarball, where there is no git, it takes the commit, its date and the
# version from packaging/archive-info and gives the same files, less the
# source tarball; so it does in a packager's git of that tarball (see
# docs/releasing.md for what the packager may add and the tree stay the
# tarball's).
# A packager names themselves in the .debs with PORTCHECK_MAINTAINER="Name
# <address>" in the environment (the CMake cache variable of that name).
set -euo pipefail
cd "$(dirname "$0")/.."
testing=no
[ "${1:-}" != --test ] || testing=yes
source tools/lib/as-owner.sh
on_debian_12=no
[ "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")" != bookworm ] || on_debian_12=yes
# Run by root (sudo bash tools/release.sh) in a user's clone, it builds as
# that user, so that build/ and dist/ stay theirs; elsewhere than on Debian
# 12 it needs root for the build root, and writes as the user all the same.
if [ $on_debian_12 = yes ]; then
  become_owner "$PWD/tools/release.sh" "$@"
else
  become_root "$PWD/tools/release.sh" "$@"
fi

# A clone of portcheck's own git makes the source tarball of its commit. A
# source tarball's tree (its packaging/archive-info names a version) is
# the release's source already, also once a packager has imported it into
# a git repository of their own, which holds none of portcheck's commits.
if [ -z "$(sed -n 's/^version \([^$ ]*\)$/\1/p' packaging/archive-info)" ] &&
   top=$(as_owner git rev-parse --show-toplevel 2>/dev/null) && [ "$top" -ef . ]; then
  clone=yes
else
  clone=no
fi
version=$(as_owner bash cmake/version.sh --release)
commit=$(as_owner bash cmake/version.sh --commit)
commit_date=$(as_owner bash cmake/version.sh --date)
if [[ $version == *.dirty ]] && [ $testing = no ]; then
  source_name="its commit ${commit:0:12}"
  [ $clone = yes ] || source_name="the source tarball of ${commit:0:12}"
  echo "release.sh: the tree differs from $source_name in these files:" >&2
  as_owner bash cmake/version.sh --changes | sed 's/^/  /' >&2
  echo "commit them (or stash them) first: a release is of one commit" >&2
  exit 1
fi
[[ $version != *+0~shallow.* ]] ||
  echo "release.sh: a shallow clone, made as $version; git fetch --unshallow tells the exact version"
[ $testing = no ] || [[ $version != *.dirty ]] || echo "release.sh: a release for testing only, as $version"
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$commit_date}
# UTC0 is a rule, not a zone file: no file of tzdata is read (UTC would
# be), and the build is the same with and without it. With SHELL set, bash
# never asks the name service for the user's shell, which for a uid with
# no passwd entry reaches past /etc/passwd into other NSS modules.
export TZ=UTC0 LC_ALL=C SHELL=/bin/bash
umask 022

rm -rf dist
as_owner mkdir -p dist build
# --- the source tarball (in a clone), to rebuild the release from
tarball=dist/portcheck-$version.tar.gz
[ $clone = no ] ||
  as_owner bash tools/release/source-tarball.sh "$version" "$commit" "$SOURCE_DATE_EPOCH" "$tarball"

rm -rf build/debian-12
if [ $on_debian_12 = yes ]; then
  # --- the binaries and packages, and the record of the packages they used
  trace=build/release-trace
  strace -f -qq -z --seccomp-bpf -e trace=openat,execve -o "$trace" \
    bash tools/release/release-build.sh "$version" dist
  bash tools/release/build-record.sh "$version" "$commit" "$trace" >"dist/portcheck-$version-build-record.txt"
else
  echo "=== not Debian 12: the release is built in a fresh Debian 12 root"
  source=$tarball
  if [ $clone = no ]; then
    source=build/source.tar.gz
    as_owner tar --exclude=./build --exclude=./dist --exclude=./.git -czf "$source" \
      --transform "s|^\\.|portcheck-$version|" .
  fi
  test_flag=
  [ $testing = no ] || test_flag=--test
  bash tools/release/release-in-root.sh "$source" "$version" build/release-in-root $test_flag
  as_owner cp build/release-in-root/dist/* dist/
  # Its builds, for tools/check-release.sh, apart from this machine's.
  as_owner cp -r build/release-in-root/build build/debian-12
  rm -rf build/release-in-root
fi

as_owner sh -c '(cd dist && sha256sum -- *) >build/SHA256SUMS && mv build/SHA256SUMS dist/'
if [[ $version == *.dirty ]]; then
  echo "SHA256SUMS not signed: $version is a release for testing only"
else
  as_owner bash tools/release/sign-release.sh dist
fi
echo "=== dist/"
(cd dist && ls -l && cat SHA256SUMS)
