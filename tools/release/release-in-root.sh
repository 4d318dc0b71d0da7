#!/usr/bin/env bash
# release-in-root.sh TARBALL VERSION OUT [--test]: makes the release of a source
# tarball in a fresh Debian 12 root, whose libraries are the oldest that the
# .debs are for, and copies its files (all but the source tarball and the
# checksums) into OUT/dist, and its builds into OUT/build, for
# tools/check-release.sh to look into (release.sh keeps them in
# build/debian-12/). The root holds only what tools/release.sh needs
# (tools/install-deps.sh --list release) and is removed after. Needs root
# and the network to Debian's mirror. --test goes to tools/release.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."
tarball=$1 version=$2 out=$3 testing=${4:-}
root=$(mktemp -d /var/tmp/portcheck-release-root.XXXXXX)
trap 'umount "$root/proc" 2>/dev/null || true; rm -rf --one-file-system "$root"' EXIT

packages=$(bash tools/install-deps.sh --list release | grep -vx -e mmdebstrap -e mount | paste -sd,)
echo "=== mmdebstrap --variant=apt --include=$packages bookworm"
mmdebstrap --quiet --variant=apt --include="$packages" bookworm "$root"
mkdir "$root/src"
tar -C "$root/src" -xzf "$tarball"
env_settings=(PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH")
[ -z "${PORTCHECK_MAINTAINER:-}" ] || env_settings+=(PORTCHECK_MAINTAINER="$PORTCHECK_MAINTAINER")
inside=(/usr/bin/env -i "${env_settings[@]}" bash -c "cd /src/portcheck-$version && bash tools/release.sh $testing")
if awk '$5 == "/" { found = 1 } END { exit !found }' /proc/self/mountinfo; then
  # In a mount namespace of its own, with the root a mount of its own.
  unshare -m --propagation private sh -c '
    root=$1; shift
    mount --bind "$root" "$root" && mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" &&
    exec chroot "$root" "$@"
  ' sh "$root" "${inside[@]}"
else
  # In a plain chroot, where a namespace cannot make its mounts private,
  # /proc is mounted here, as pbuilder does, and unmounted on the way out;
  # /dev holds the nodes that mmdebstrap made.
  mount -t proc proc "$root/proc"
  chroot "$root" "${inside[@]}"
  umount "$root/proc"
fi
rm -rf "$out"
mkdir -p "$out/dist"
find "$root/src/portcheck-$version/dist" -maxdepth 1 -type f ! -name SHA256SUMS ! -name 'SHA256SUMS.*' \
  -exec cp {} "$out/dist/" \;
mv "$root/src/portcheck-$version/build" "$out/build"
