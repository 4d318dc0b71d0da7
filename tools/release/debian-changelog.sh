#!/usr/bin/env bash
# Writes CHANGELOG.md as a Debian changelog: one entry per "## VERSION (DATE)"
# section, its "- " items as "  * " items, signed by MAINTAINER on DATE. A
# build of VERSION that no section names (a commit after a release) gets an
# entry of its own on top, dated EPOCH, that says so.
# usage: debian-changelog.sh CHANGELOG.md PACKAGE MAINTAINER OUTPUT VERSION EPOCH
set -euo pipefail
changelog=$1 package=$2 maintainer=$3 output=$4 version=$5 epoch=$6
exec >"$output"

close_entry() {
  [ -n "$date" ] || return 0
  printf '\n -- %s  %s\n' "$maintainer" "$(LC_ALL=C date -u -R -d "$date")"
}

date=
if ! grep -qxF "## $version (" <(sed 's/[0-9-]*)$//' "$changelog"); then
  printf '%s (%s) unstable; urgency=medium\n\n' "$package" "$version"
  if [[ $version == *+*.g* ]]; then
    commit=${version##*.g} changes=
    [[ $commit != *.dirty ]] || changes=" and changes not committed"
    printf '  * Built from the commit %s%s; not a release.\n' "${commit%.dirty}" "$changes"
  else
    printf '  * Work towards %s, not a release.\n' "${version%%~*}"
  fi
  date=@$epoch
  close_entry
  echo
fi
date= first=yes
while IFS= read -r line; do
  if [[ $line =~ ^##\ ([0-9][^ ]*)\ \(([0-9]{4}-[0-9]{2}-[0-9]{2})\)$ ]]; then
    close_entry
    [ "$first" = yes ] || echo
    first=no
    date=${BASH_REMATCH[2]}
    printf '%s (%s) unstable; urgency=medium\n\n' "$package" "${BASH_REMATCH[1]}"
  elif [[ $line == "## "* ]]; then
    close_entry
    date=
  elif [ -n "$date" ] && [[ $line == "- "* ]]; then
    printf '  * %s\n' "${line#- }"
  elif [ -n "$date" ] && [[ $line == "  "?* ]]; then
    printf '    %s\n' "${line#  }"
  fi
done <"$changelog"
close_entry
[ -n "$date" ] || { echo "debian-changelog.sh: no '## VERSION (DATE)' section in $changelog" >&2; exit 1; }
