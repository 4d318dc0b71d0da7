#!/usr/bin/env bash
# usage: tools/check-version.sh (no arguments)
# Checks tools/release/version.sh and release.sh's refusals, in a throwaway clone of
# HEAD where it commits: the commit that changes VERSION is that version,
# each later one names itself and sorts after the one before it and before
# the next release (dpkg --compare-versions); a dirty tree and a shallow
# clone are refused by release.sh, which says why, and builds nothing; the
# source tarball carries the version without git.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib/as-owner.sh
source tools/lib/check.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
as_owner git bundle create - HEAD >"$work/head.bundle" 2>/dev/null
git -c advice.detachedHead=false clone -q "$work/head.bundle" "$work/clone"
cd "$work/clone"
git config user.email check@portcheck.invalid
git config user.name check-version
commit() { echo "$1" >>"$2" && git add "$2" && git commit -qm "$1"; }
short() { git rev-parse HEAD | cut -c1-10; }
version() { bash tools/release/version.sh "$@"; }

# Each step: a change and commit, then the version it must give. Each
# version must sort after the one before it.
order=()
printf '9.0.0\n' >VERSION && git commit -qam "Release 9.0.0"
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
check "a shallow clone's version says so" "9.1.0~dev+shallow.g$(short)" \
  "$(cd "$work/shallow" && bash tools/release/version.sh 2>/dev/null)"
status=0
out=$(cd "$work/shallow" && bash tools/release.sh 2>&1) || status=$?
check "release.sh refuses it and says how to go on" "1 yes" \
  "$status $(grep -q 'git fetch --unshallow' <<<"$out" && echo yes || echo no)"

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
     echo $(bash tools/release/version.sh) $(bash tools/release/version.sh --commit) $(bash tools/release/version.sh --date))"
mkdir "$work/archived"
git archive HEAD | tar -C "$work/archived" -xf -
check "another git archive of the commit: VERSION+unknown.gHASH" "9.1.0~dev+unknown.g$(short)" \
  "$(cd "$work/archived" && bash tools/release/version.sh 2>/dev/null)"

echo "check-version.sh: $failures failed checks"
exit $((failures > 0))
