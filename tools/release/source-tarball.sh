#!/usr/bin/env bash
# source-tarball.sh VERSION COMMIT DATE OUTPUT: the source tarball of the
# release, portcheck-VERSION/ holding the files of the commit (of the
# worktree as it is, when VERSION ends in .dirty), and packaging/archive-info
# naming the commit, its date and VERSION, from which cmake/version.sh and
# tools/release.sh take them where there is no git, and
# packaging/archive-files, every other file's SHA-256. In name order, owned
# by root, every time stamp DATE.
set -euo pipefail
cd "$(dirname "$0")/../.."
version=$1 commit=$2 date=$3 output=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tree=$commit^{tree}
if [[ $version == *.dirty ]]; then
  # The worktree's files, untracked ones too, through an index of its own.
  GIT_INDEX_FILE=$work/index git read-tree HEAD
  GIT_INDEX_FILE=$work/index git add -A
  tree=$(GIT_INDEX_FILE=$work/index git write-tree)
fi
mkdir "$work/portcheck-$version"
git -c tar.umask=022 archive --format=tar "$tree" | tar -C "$work/portcheck-$version" -xf -
info=$work/portcheck-$version/packaging/archive-info
{
  grep '^#' packaging/archive-info
  printf 'commit %s\ndate %s\nversion %s\n' "$commit" "$date" "$version"
} >"$info.new"
mv "$info.new" "$info"
# Every file's SHA-256, by which cmake/version.sh tells the tarball's tree
# from one changed after it was unpacked.
(cd "$work/portcheck-$version" && find . -type f -printf '%P\n' | LC_ALL=C sort | xargs -d '\n' sha256sum --) \
  >"$work/archive-files"
mv "$work/archive-files" "$work/portcheck-$version/packaging/archive-files"
chmod -R u=rwX,go=rX "$work/portcheck-$version"
tar -C "$work" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$date" --format=gnu \
    -cf - "portcheck-$version" | gzip -9n >"$output"
