#!/usr/bin/env bash
# usage: tools/check-version.sh (no arguments)
# Checks that the README's Download section names the release of VERSION,
# then how versions are told, in a throwaway clone of HEAD where it
# commits: the commit that changes VERSION is that version, each later one
# names itself and sorts after the one before it and before the next
# release (dpkg --compare-versions); the .exe's version numbers sort as the
# versions do; a dirty tree is refused by release.sh, which says why and
# builds nothing; trees that are exactly a release (a depth-1 clone, a git
# archive) version as something that sorts before the builds that follow
# it, and release.sh makes a depth-1 clone's release; the source tarball
# carries the version without git, also once imported into a packager's
# git with debian/ committed on top, where release.sh makes its release,
# and a tarball's tree edited after it was unpacked is told apart.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib/as-owner.sh
source tools/lib/check.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The README's Download section names the release of VERSION, whose files
# its commands take: for a ~ version, which is no release yet, the newest
# release that CHANGELOG.md dates. A release's commit brings it to its
# version (docs/releasing.md).
base=$(cat VERSION) latest=$(cat VERSION)
[[ $base != *~* ]] ||
  latest=$(sed -n 's/^## \([0-9][0-9.]*\) ([0-9-]*)$/\1/p' CHANGELOG.md | head -1)
check "the README's Download section names $latest, the release of VERSION $base, and no other" "$latest" \
  "$(awk '/^## Download$/ { inside = 1; next } inside && /^## / { exit } inside' README.md | tr '\n' ' ' |
     grep -oE '(portcheck[-_]|version )[0-9]+\.[0-9]+\.[0-9]+[~+]?' | sed 's/^[a-z]*[-_ ]//' | LC_ALL=C sort -u |
     paste -sd' ')"
as_owner git bundle create - HEAD >"$work/head.bundle" 2>/dev/null
git -c advice.detachedHead=false clone -q "$work/head.bundle" "$work/clone"
cd "$work/clone"
git config user.email check@portcheck.invalid
git config user.name check-version
commit() { echo "$1" >>"$2" && git add "$2" && git commit -qm "$1"; }
short() { git rev-parse HEAD | cut -c1-10; }
version() { bash cmake/version.sh "$@"; }

# Each step: a change and commit, then the version it must give. Each
# version must sort after the one before it.
order=()
printf '9.0.0\n' >VERSION && git commit -qam "Release 9.0.0"
release_commit=$(git rev-parse HEAD)
git branch release-9.0.0
check "the commit that changes VERSION is its version" 9.0.0 "$(version)"
order+=("$(version)")
for n in 1 2; do
  commit "change $n" notes.txt
  check "the commit $n after it is 9.0.0+$n.gHASH" "9.0.0+$n.g$(short)" "$(version)"
  order+=("$(version)")
done
printf '9.1.0~dev\n' >VERSION && git commit -qam "Towards 9.1.0"
check "a ~ version is plain on its commit" 9.1.0~dev "$(version)"
order+=("$(version)")
commit "change 3" notes.txt
order+=("$(version)" 9.1.0)
for i in $(seq 1 $((${#order[@]} - 1))); do
  check "${order[i - 1]} sorts before ${order[i]}" yes \
    "$(dpkg --compare-versions "${order[i - 1]}" lt "${order[i]}" && echo yes || echo no)"
done
check "9.0.0+2.gHASH sorts before the next release, 9.0.1" yes \
  "$(dpkg --compare-versions "${order[2]}" lt 9.0.1 && echo yes || echo no)"

# The .exe's FILEVERSION numbers (cmake/version.cmake), for versions in
# their order under dpkg: a few exact, and never one that numbers before
# the version ahead of it. 1.0.0 and 1.1.0 are releases with their
# sections in CHANGELOG.md, which cmake/version.cmake wants of a release.
printf 'include(%s/cmake/version.cmake)\nmessage("${PORTCHECK_VERSION_NUMBERS}.${PORTCHECK_VERSION_BUILD}")\n' \
  "$PWD" >"$work/numbers.cmake"
numbers() { cmake -DPORTCHECK_VERSION="$1" -P "$work/numbers.cmake" 2>&1; }
# key N.N.N.N: the numbers as one string that sorts as they do.
key() { local IFS=.; set -- $1; printf '%05d%05d%05d%05d' "$1" "$2" "$3" "$4" 2>/dev/null || echo "not numbers"; }
while read -r version expected; do
  check "$version numbers as $expected" "$expected" "$(numbers "$version")"
done <<'TABLE'
1.1.0 1.1.0.0
1.1.0+1.g1234abcd56 1.1.0.1
1.1.0+12.g1234abcd56.dirty 1.1.0.12
1.1.0+0~shallow.g1234abcd56 1.1.0.0
1.1.0+70000.g1234abcd56 1.1.0.65535
1.2.0~dev 1.1.65535.32768
1.2.0~dev+5.g1234abcd56 1.1.65535.32773
1.1.1~rc1 1.1.0.32768
2.0.0~dev 1.65535.65535.32768
TABLE
sequence=(1.0.0 1.0.0+1.gaaaa 1.0.0+2.gbbbb 1.1.0~dev 1.1.0~dev+0~shallow.gcccc 1.1.0~dev+4.gdddd 1.1.0
          1.1.0+0~shallow.geeee 1.1.0+0~unknown.gffff 1.1.0+1.g1111 1.1.0+12.g2222 1.1.1~rc1 1.1.1~rc1+3.g3333
          1.2.0~dev 2.0.0~dev)
for i in $(seq 1 $((${#sequence[@]} - 1))); do
  before=${sequence[i - 1]} after=${sequence[i]}
  check "$before sorts before $after, and numbers no later" "yes yes" \
    "$(dpkg --compare-versions "$before" lt "$after" && echo yes || echo no)\
 $([[ ! "$(key "$(numbers "$before")")" > "$(key "$(numbers "$after")")" ]] && echo yes || echo no)"
done

# A dirty tree: the build's version is the commit's, the release's says so,
# and release.sh refuses it, naming each file, before building anything.
clean=$(version)
sed -i 's/input port: /input PORT: /' src/main.cc
touch untracked.txt
check "a changed tree builds as its commit" "$clean" "$(version)"
check "its release would be $clean.dirty" "$clean.dirty" "$(version --release)"
status=0
out=$(bash tools/release.sh 2>&1) || status=$?
check "release.sh refuses it (exit 1), naming src/main.cc and untracked.txt, and builds nothing" \
  "1 M src/main.cc ?? untracked.txt no-dist" \
  "$status $(grep -o 'M src/main.cc' <<<"$out") $(grep -o '?? untracked.txt' <<<"$out")\
 $([ -e dist ] || [ -e build/release ] && echo dist || echo no-dist)"
git checkout -q src/main.cc && rm untracked.txt
check "once clean, its release is $clean again" "$clean" "$(version --release)"

# A shallow clone that does not reach the commit that changed VERSION.
git clone -q --depth 1 "file://$PWD" "$work/shallow" 2>/dev/null
check "a shallow clone's version says so" "9.1.0~dev+0~shallow.g$(short)" \
  "$(cd "$work/shallow" && bash cmake/version.sh 2>/dev/null)"
check "it sorts after the ~ version before it and before the next release" "yes yes" \
  "$(dpkg --compare-versions 9.1.0~dev lt "$(cd "$work/shallow" && bash cmake/version.sh 2>/dev/null)" &&
     echo yes || echo no) $(dpkg --compare-versions "$(cd "$work/shallow" && bash cmake/version.sh 2>/dev/null)" \
     lt 9.1.0 && echo yes || echo no)"
# A depth-1 clone of the release commit, as CI systems check out: it
# versions as the release or before the builds that follow it, and
# release.sh goes on to build it, as far as a cmake (or, elsewhere than on
# Debian 12, an mmdebstrap) that stops there.
git clone -q --depth 1 --branch release-9.0.0 "file://$PWD" "$work/release-shallow" 2>/dev/null
shallow_version=$(cd "$work/release-shallow" && bash cmake/version.sh 2>/dev/null)
check "a depth-1 clone of the release commit sorts after 9.0.0 (or is it) and before 9.0.0+1" "yes yes" \
  "$(dpkg --compare-versions "$shallow_version" ge 9.0.0 && echo yes || echo no)\
 $(dpkg --compare-versions "$shallow_version" lt "9.0.0+1.g${release_commit:0:10}" && echo yes || echo no)"
mkdir "$work/stop-at-build"
for tool in cmake mmdebstrap; do
  printf '#!/bin/sh\necho "build started: %s" >&2\nexit 1\n' "$tool" >"$work/stop-at-build/$tool"
  chmod +x "$work/stop-at-build/$tool"
done
out=$(cd "$work/release-shallow" && PATH="$work/stop-at-build:$PATH" bash tools/release.sh 2>&1) || true
check "release.sh takes the depth-1 clone of the release and goes on to build it" "build started" \
  "$(grep -o 'build started' <<<"$out" | head -1)"
[[ $out == *"build started"* ]] || tail -5 <<<"$out"

# The source tarball, unpacked where there is no git.
bash tools/release/source-tarball.sh "$clean" "$(git rev-parse HEAD)" "$(git log -1 --format=%ct)" "$work/source.tar.gz"
mkdir "$work/unpacked"
tar -C "$work/unpacked" -xzf "$work/source.tar.gz"
mkdir "$work/no-git"
printf '#!/bin/sh\necho "git: not here" >&2\nexit 127\n' >"$work/no-git/git"
chmod +x "$work/no-git/git"
check "the source tarball's tree tells its version, commit and date without git" \
  "$clean $(git rev-parse HEAD) $(git log -1 --format=%ct)" \
  "$(cd "$work/unpacked/portcheck-$clean" && export PATH="$work/no-git:$PATH" &&
     echo $(bash cmake/version.sh) $(bash cmake/version.sh --commit) $(bash cmake/version.sh --date))"
mkdir "$work/archived"
git archive HEAD | tar -C "$work/archived" -xf -
check "another git archive of the commit: VERSION+0~unknown.gHASH" "9.1.0~dev+0~unknown.g$(short)" \
  "$(cd "$work/archived" && bash cmake/version.sh 2>/dev/null)"
mkdir "$work/archived-release"
git archive "$release_commit" | tar -C "$work/archived-release" -xf -
archived_version=$(cd "$work/archived-release" && bash cmake/version.sh 2>/dev/null)
check "a git archive of the release commit sorts after 9.0.0 (or is it) and before 9.0.0+1" "yes yes" \
  "$(dpkg --compare-versions "$archived_version" ge 9.0.0 && echo yes || echo no)\
 $(dpkg --compare-versions "$archived_version" lt "9.0.0+1.g${release_commit:0:10}" && echo yes || echo no)"

# The source tarball imported into a packager's git, debian/ committed on
# top (as git-buildpackage works): it keeps the tarball's version, in
# version.sh and in the man page that the build configures.
packager=$work/packager/portcheck-$clean
mkdir -p "$work/packager"
cp -r "$work/unpacked/portcheck-$clean" "$packager"
(cd "$packager" && git init -q && git add -A && git -c user.name=packager -c user.email=p@portcheck.invalid \
   commit -qm "Import portcheck $clean" && mkdir debian && echo "Source: portcheck" >debian/control &&
 git add debian && git -c user.name=packager -c user.email=p@portcheck.invalid commit -qm "debian/")
check "a packager's git of the source tarball keeps its version and commit" \
  "$clean $(git rev-parse HEAD)" \
  "$(cd "$packager" && echo $(bash cmake/version.sh) $(bash cmake/version.sh --commit))"
cmake -S "$packager" -B "$work/packager-build" -G Ninja -DBUILD_TESTING=OFF >/dev/null 2>&1 || true
check "and the man page built there carries it" "portcheck $clean" \
  "$(sed -n 's/^\.TH PORTCHECK 1 [^ ]* "\([^"]*\)".*/\1/p' "$work/packager-build/man/portcheck.1" 2>/dev/null)"
check "with debian/ added, its release is still the tarball's, and nothing differs" "$clean|" \
  "$(cd "$packager" && bash cmake/version.sh --release)|$(cd "$packager" && bash cmake/version.sh --changes)"
# Edited after the import, the tree is no longer the tarball, in git or
# without it: release.sh names each file and builds nothing.
edited=$work/edited
cp -r "$packager" "$edited"
sed -i 's/input port: /input PORT: /' "$edited/src/main.cc"
rm "$edited/LICENSE"
touch "$edited/untracked.txt"
for kind in git no-git; do
  [ $kind = git ] || rm -rf "$edited/.git"
  check "an edited tarball tree ($kind): its release is $clean.dirty" "$clean.dirty" \
    "$(cd "$edited" && bash cmake/version.sh --release)"
  status=0
  out=$(cd "$edited" && bash tools/release.sh 2>&1) || status=$?
  check "release.sh refuses it (exit 1), naming src/main.cc, LICENSE, untracked.txt, and builds nothing" \
    "1 M src/main.cc D LICENSE ?? untracked.txt no-dist" \
    "$status $(grep -o 'M src/main.cc' <<<"$out") $(grep -o 'D LICENSE' <<<"$out") $(grep -o '?? untracked.txt' <<<"$out")\
 $([ -e "$edited/dist" ] && echo dist || echo no-dist)"
done
# The release made in the packager's git: no source tarball (the tarball
# is the source), every other file named for the tarball's version.
if [ "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")" = bookworm ]; then
  status=0
  out=$(cd "$packager" && bash tools/release.sh 2>&1) || status=$?
  [ $status = 0 ] || tail -5 <<<"$out"
  check "release.sh makes the release in a packager's git, as $clean" \
    "0 SHA256SUMS portcheck-$clean-build-record.txt portcheck-$clean-linux-aarch64.tar.gz\
 portcheck-$clean-linux-x86_64.tar.gz portcheck-$clean-windows-x64.zip portcheck_${clean}_amd64.deb\
 portcheck_${clean}_arm64.deb" \
    "$status $(ls "$packager/dist" 2>/dev/null | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')"
  check "its .deb is version $clean, its record names the tarball's commit" "$clean Commit: $(git rev-parse HEAD)" \
    "$(dpkg-deb -f "$packager/dist/portcheck_${clean}_amd64.deb" Version 2>&1)\
 $(grep -s '^Commit: ' "$packager/dist/portcheck-$clean-build-record.txt")"
else
  # Elsewhere the build is in a Debian 12 root: as far as its mmdebstrap.
  out=$(cd "$packager" && PATH="$work/stop-at-build:$PATH" bash tools/release.sh 2>&1) || true
  check "release.sh takes a packager's git on to its build" "build started" \
    "$(grep -o 'build started' <<<"$out" | head -1)"
fi

echo "check-version.sh: $failures failed checks"
exit $((failures > 0))
