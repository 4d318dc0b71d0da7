#!/usr/bin/env bash
# Makes the release of this commit in dist/ (and nothing else outside
# build/):
#   portcheck-VERSION-windows-x64.zip      portcheck.exe, README.txt, LICENSE.txt
#   portcheck_VERSION_amd64.deb, portcheck_VERSION_arm64.deb
#   portcheck-VERSION-linux-x86_64.tar.gz, portcheck-VERSION-linux-aarch64.tar.gz
#                                          a static portcheck, its man page,
#                                          README.md and LICENSE in one folder
#   portcheck-VERSION.tar.gz               the source of the commit (git archive)
#   portcheck-VERSION.buildinfo            the commit and the Debian packages
#                                          the files were built with
#   SHA256SUMS                             for sha256sum -c
#   SHA256SUMS.sig                         its signature, when
#                                          PORTCHECK_SIGNING_KEY names an
#                                          OpenSSH private key
# The same commit gives the same bytes: every time stamp is the last commit's
# (SOURCE_DATE_EPOCH, unless set), archives hold their files in name order,
# owned by root, and gzip stores no name or time. Each build is configured
# afresh from its release preset, which builds no tests. Run in an unpacked
# source tarball, where there is no git, it takes the commit and its date
# from packaging/archive-info (which git archive filled in) and gives the
# same files, less the source tarball.
# A packager names themselves in the .debs with PORTCHECK_MAINTAINER="Name
# <address>" in the environment (the CMake cache variable of that name).
set -euo pipefail
cd "$(dirname "$0")/.."
# Run by root (sudo bash tools/release.sh) in a user's clone, it builds as
# that user, so that build/ and dist/ stay theirs.
source tools/as-owner.sh
become_owner "$PWD/tools/release.sh" "$@"

if top=$(git rev-parse --show-toplevel 2>/dev/null) && [ "$top" -ef . ]; then
  clone=yes
  commit=$(git rev-parse HEAD)
  commit_date=$(git log -1 --format=%ct)
else
  clone=no
  commit=$(sed -n 's/^commit \([0-9a-f]\{40\}\)$/\1/p' packaging/archive-info)
  commit_date=$(sed -n 's/^date \([0-9][0-9]*\)$/\1/p' packaging/archive-info)
  if [ -z "$commit" ] || [ -z "$commit_date" ]; then
    echo "release.sh: neither a git clone nor an unpacked source tarball (packaging/archive-info)" >&2
    exit 1
  fi
fi
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$commit_date}
export TZ=UTC LC_ALL=C
umask 022

presets=(release release-arm64 release-static release-arm64-static release-windows)
settings=()
[ -z "${PORTCHECK_MAINTAINER:-}" ] || settings=("-DPORTCHECK_MAINTAINER=$PORTCHECK_MAINTAINER")
for preset in "${presets[@]}"; do
  echo "=== build: $preset"
  rm -rf "build/$preset"
  cmake --preset "$preset" "${settings[@]}" >/dev/null
  cmake --build --preset "$preset"
done
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)

stage=build/release-stage
rm -rf "$stage" dist
mkdir -p "$stage" dist

# stage_install PRESET DIR [PREFIX]: the preset's install, stripped, under
# DIR; on Linux also without the compiler's .comment note, as Debian strips.
# portcheck.exe comes stripped from the linker: strip would give it a time
# stamp.
stage_install() {
  local strip=(--strip)
  [ "$1" != release-windows ] || strip=()
  DESTDIR="$PWD/$2" cmake --install "build/$1" --prefix "${3:-/usr}" "${strip[@]}" >/dev/null
  if [ -e "$2/usr/bin/portcheck" ]; then
    "$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "build/$1/CMakeCache.txt")" \
      --remove-section=.comment --remove-section=.note "$2/usr/bin/portcheck"
  fi
}
# settle DIR: the modes and time stamps that every archive gets.
settle() {
  chmod -R u=rwX,go=rX "$1"
  find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}

# --- the .debs, from `cmake --install` of the dynamic builds
for preset in release release-arm64; do
  arch=$(sed -n 's/^Architecture: //p' "build/$preset/deb/control")
  root=$stage/deb-$arch/debian/portcheck
  stage_install "$preset" "$root"
  # The .deb's documents are Debian's: its copyright and changelog stand
  # for LICENSE and CHANGELOG.md, and the man page for README.md.
  docs=$root/usr/share/doc/portcheck
  rm "$docs/LICENSE" "$docs/CHANGELOG.md" "$docs/README.md"
  DESTDIR="$PWD/$root" cmake --install "build/$preset" --prefix /usr --component deb >/dev/null
  depends=$(bash tools/deb-depends.sh "$root/usr/bin/portcheck")
  settle "$root"
  mkdir -p "$root/DEBIAN"
  (cd "$root" && find usr -type f | sort | xargs md5sum) >"$root/DEBIAN/md5sums"
  # Installed-Size as dpkg-gencontrol counts it: KiB per file, rounded up,
  # and one for each folder.
  size=$(cd "$root" && find usr -printf '%y %s\n' |
         awk '$1 == "f" { s += int(($2 + 1023) / 1024) } $1 != "f" { s += 1 } END { print s }')
  {
    sed '/^Description:/,$d' "build/$preset/deb/control"
    echo "Installed-Size: $size"
    echo "Depends: $depends"
    sed -n '/^Description:/,$p' "build/$preset/deb/control"
  } >"$root/DEBIAN/control"
  settle "$root/DEBIAN"
  dpkg-deb --root-owner-group -Zxz --threads-max=1 --build "$root" "dist/portcheck_${version}_${arch}.deb"
done

# --- the static tarballs
for preset in release-static release-arm64-static; do
  case $preset in
    release-static) machine=x86_64 ;;
    release-arm64-static) machine=aarch64 ;;
  esac
  name=portcheck-$version-linux-$machine
  stage_install "$preset" "$stage/$name-install"
  mkdir -p "$stage/$name"
  cp "$stage/$name-install/usr/bin/portcheck" "$stage/$name/portcheck"
  cp "build/$preset/man/portcheck.1" README.md LICENSE "$stage/$name/"
  settle "$stage/$name"
  tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
      --format=gnu -cf - "$name" | gzip -9n >"dist/$name.tar.gz"
done

# --- the Windows .zip: the files at its top, as CPack's .zip has them
name=portcheck-$version-windows-x64
stage_install release-windows "$stage/$name" /
settle "$stage/$name"
(cd "$stage/$name" && find . -type f -printf '%P\n' | sort |
   zip -X -D -9 -q "$OLDPWD/dist/$name.zip" -@)

# --- the source tarball: git archive of the commit, as a third party gets
# it, with packaging/archive-info filled in (export-subst)
if [ $clone = yes ]; then
  git -c tar.umask=022 archive --format=tar --prefix="portcheck-$version/" "$commit" |
    gzip -9n >"dist/portcheck-$version.tar.gz"
else
  echo "no source tarball: this tree is one, unpacked"
fi

# --- the record of the build
bash tools/buildinfo.sh "$version" "$commit" >"dist/portcheck-$version.buildinfo"

(cd dist && sha256sum -- *) >"$stage/SHA256SUMS"
mv "$stage/SHA256SUMS" dist/
bash tools/sign-release.sh dist
echo "=== dist/"
(cd dist && ls -l && cat SHA256SUMS)
