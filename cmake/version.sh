#!/usr/bin/env bash
# Prints the version of this tree's build. VERSION holds the version of a
# release; the commit that last changed it builds as that version, and any
# later commit as VERSION+N.gHASH (N commits since that one, HASH the first
# 10 digits of its own): later than the release before it and earlier than
# the next under dpkg --compare-versions. Between releases VERSION may name
# the next one with a ~ (1.1.0~dev), which sorts before it.
# A source tarball's tree keeps the version that tools/release.sh wrote
# into its packaging/archive-info, with or without git: also once a
# packager has imported it into a git repository of their own and
# committed on top. Its packaging/archive-files lists every file of the
# tarball with its SHA-256: a tree whose files differ from those, or that
# holds files beyond them, is no longer the tarball, and --release says so.
# The packager's own additions do not count: debian/, and the .git, build
# and dist folders, which no source tarball holds. In another git archive of a commit, where the count is
# unknown, it is VERSION+0~unknown.gHASH, and in a shallow clone that does
# not reach the commit that changed VERSION, VERSION+0~shallow.gHASH: both
# sort after the release and before every build that follows it.
# usage: version.sh [--release | --changes | --date | --commit]
#   --release  the version of a release made of the tree as it is: in a tree
#              that differs from its commit (or from its source tarball),
#              always the long form, and ".dirty" after it
#   --changes  the files that make it differ, as git status --porcelain
#              names them (M, D, ??)
#   --date     the commit's date, in seconds since 1970
#   --commit   the commit's full hash
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-}

base=$(cat VERSION)
[[ $base =~ ^[0-9]+\.[0-9]+\.[0-9]+(~[a-z0-9]+)?$ ]] ||
  { echo "version.sh: VERSION holds \"$base\", not X.Y.Z or X.Y.Z~word" >&2; exit 1; }

# The tarball's record, with a version line only when release.sh made it.
field() { sed -n "s/^$1 \\([^\$ ]*\\)\$/\\1/p" packaging/archive-info; }

# tarball_changes: the files of a source tarball's tree that differ from
# its packaging/archive-files, in git status's form.
tarball_changes() {
  local listed=packaging/archive-files
  [ -f $listed ] || { echo "?? $listed (missing)"; return; }
  # sha256sum -c names each file it cannot read or that differs, and then
  # fails, as it is meant to here.
  { LC_ALL=C sha256sum -c --quiet $listed 2>/dev/null || true; } | sed -n 's/^\(.*\): FAILED.*$/\1/p' |
    while IFS= read -r file; do
      if [ -e "$file" ]; then echo " M $file"; else echo " D $file"; fi
    done
  find . \( -path ./.git -o -path ./debian -o -path ./build -o -path ./dist \) -prune -o \
       \( -type f -o -type l \) -printf '%P\n' | awk -v listed=$listed '$0 != listed' | LC_ALL=C sort |
    LC_ALL=C comm -23 - <(sed 's/^[0-9a-f]*  //' $listed | LC_ALL=C sort) | sed 's/^/?? /'
}

if [ -n "$(field version)" ]; then
  version=$(field version) commit=$(field commit)
  case $mode in
    --date) field date ;;
    --commit) echo "$commit" ;;
    --changes) tarball_changes ;;
    --release)
      if [ -z "$(tarball_changes)" ]; then
        echo "$version"
      elif [[ $version == *+* ]]; then
        echo "$version.dirty"
      else
        echo "$version+0.g${commit:0:10}.dirty"
      fi
      ;;
    *) echo "$version" ;;
  esac
elif top=$(git rev-parse --show-toplevel 2>/dev/null) && [ "$top" -ef . ]; then
  commit=$(git rev-parse HEAD)
  case $mode in
    --date) git log -1 --format=%ct HEAD; exit 0 ;;
    --commit) echo "$commit"; exit 0 ;;
    --changes) git status --porcelain --untracked-files=all; exit 0 ;;
  esac
  last=$(git log -1 --format=%H -- VERSION)
  [ -n "$last" ] || { echo "version.sh: VERSION is in no commit yet" >&2; exit 1; }
  # A shallow clone's oldest commit seems to add every file: there the
  # count since the commit that changed VERSION is unknown, and the version
  # says "0~shallow" instead, which sorts before every count but 0.
  count=$(git rev-list --count "$last..HEAD")
  if [ "$(git rev-parse --is-shallow-repository)" = true ] &&
     grep -qx "$last" "$(git rev-parse --git-path shallow)" 2>/dev/null; then
    echo "version.sh: a shallow clone: the commits since VERSION last changed are unknown" \
         "(git fetch --unshallow tells them)" >&2
    count=0~shallow
  fi
  dirty=
  if [ "$mode" = --release ] && [ -n "$(git status --porcelain --untracked-files=all)" ]; then dirty=.dirty; fi
  if [ "$count" = 0 ] && [ -z "$dirty" ]; then
    echo "$base"
  else
    echo "$base+$count.g${commit:0:10}$dirty"
  fi
else
  case $mode in
    --date) field date; exit 0 ;;
    --commit) field commit; exit 0 ;;
    --changes) exit 0 ;;  # a git archive lists no files to compare with
  esac
  version=$(field version) commit=$(field commit)
  if [ -z "$version" ] && [ -n "$commit" ]; then
    # Another git archive of a commit: its count since VERSION is unknown.
    echo "version.sh: packaging/archive-info names a commit but no version" >&2
    version=$base+0~unknown.g${commit:0:10}
  fi
  [ -n "$version" ] || { echo "version.sh: neither a git clone nor a source tarball" \
                              "(packaging/archive-info names no commit)" >&2; exit 1; }
  echo "$version"
fi
