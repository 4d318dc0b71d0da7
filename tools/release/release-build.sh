#!/usr/bin/env bash
# release-build.sh VERSION DIST: builds the release's binaries and packs
# them into DIST, all but the source tarball and the checksums: the .debs,
# the static tarballs and the .zip (see tools/release.sh). Each build is
# configured afresh from its release preset, which builds no tests; every
# time stamp is SOURCE_DATE_EPOCH.
set -euo pipefail
cd "$(dirname "$0")/../.."
version=$1 dist=$2

# The compilers and their flags are the presets', wherever this runs (in a
# Debian 12 root the environment is cleared anyway): the build record names
# every input that changes the files, and these are none of them.
unset CC CXX CFLAGS CXXFLAGS CPPFLAGS LDFLAGS
presets=(release release-arm64 release-static release-arm64-static release-windows)
settings=("-DPORTCHECK_VERSION=$version")
[ -z "${PORTCHECK_MAINTAINER:-}" ] || settings+=("-DPORTCHECK_MAINTAINER=$PORTCHECK_MAINTAINER")
for preset in "${presets[@]}"; do
  echo "=== build: $preset"
  rm -rf "build/$preset"
  cmake --preset "$preset" "${settings[@]}" >/dev/null
  cmake --build --preset "$preset"
done

stage=build/release-stage
rm -rf "$stage"
mkdir -p "$stage"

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
# compiler PRESET: the C++ compiler of the preset's build.
compiler() { sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "build/$1"/CMakeFiles/*/CMakeCXXCompiler.cmake; }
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
  depends=$(bash tools/release/deb-depends.sh "$root/usr/bin/portcheck")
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
  dpkg-deb --root-owner-group -Zxz --threads-max=1 --build "$root" "$dist/portcheck_${version}_${arch}.deb"
done

# pack DIR NAME: DIR/NAME as NAME.tar.gz in the release.
pack() {
  tar -C "$1" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
      --format=gnu -cf - "$2" | gzip -9n >"$dist/$2.tar.gz"
}

# --- the static tarballs: the binary, its man page, the user's texts and
# the notices of the libraries the binary holds
for preset in release-static release-arm64-static; do
  case $preset in
    release-static) machine=x86_64 ;;
    release-arm64-static) machine=aarch64 ;;
  esac
  name=portcheck-$version-linux-$machine
  stage_install "$preset" "$stage/$name-install"
  mkdir -p "$stage/static/$name"
  cp "$stage/$name-install/usr/bin/portcheck" "$stage/static/$name/portcheck"
  cp "build/$preset/man/portcheck.1" CHANGELOG.md LICENSE "$stage/static/$name/"
  cp packaging/README-linux.txt "$stage/static/$name/README.txt"
  bash tools/release/notices.sh "$(compiler "$preset")" "$stage/static/$name"
  settle "$stage/static/$name"
  pack "$stage/static" "$name"
done

# --- the Windows .zip: one folder, as the tarballs are, with the notices
# of the libraries the .exe holds
name=portcheck-$version-windows-x64
stage_install release-windows "$stage/zip/$name" /
bash tools/release/notices.sh "$(compiler release-windows)" "$stage/zip/$name"
settle "$stage/zip/$name"
(cd "$stage/zip" && find "$name" -type f | sort | zip -X -D -9 -q "$OLDPWD/$dist/$name.zip" -@)
