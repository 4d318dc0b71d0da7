#!/usr/bin/env bash
# usage: tools/check-tidy.sh [BUILD_DIR]
# Runs clang-tidy 19 with the checks of .clang-tidy over every source file
# of src/ and tests/ that the build in BUILD_DIR (default: build/native)
# compiles, as its compile_commands.json says (the presets write it), and
# fails on any finding. Configures that build when it has none yet.
# A check may be turned off for one file while its finding waits for a
# fix, as a `pending` entry below; none is now.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/native}
tidy=clang-tidy-19
command -v "$tidy" >/dev/null || { echo "check-tidy.sh: no $tidy; bash tools/install-deps.sh installs it" >&2; exit 2; }
[ -f "$build/compile_commands.json" ] || cmake --preset native >/dev/null
# FILE=CHECKS: a check turned off for one file, until its finding is fixed.
pending=()

files=$(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json" |
        sed "s|^$PWD/||" | grep -E '^(src|tests)/' | sort -u)
[ -n "$files" ] || { echo "check-tidy.sh: $build/compile_commands.json names no file of src/ or tests/" >&2; exit 2; }
# tidy_one FILE: clang-tidy on FILE, with the checks pending for it off.
export build tidy
export pending_list="${pending[*]}"
tidy_one() {
  local extra=() entry
  for entry in $pending_list; do
    [ "${entry%%=*}" != "$1" ] || extra=(--checks="${entry#*=}")
  done
  "$tidy" -p "$build" --quiet "${extra[@]}" "$1" 2>/dev/null
}
export -f tidy_one
status=0
printf '%s\n' $files | xargs -P "$(nproc)" -I{} bash -c 'tidy_one "$1"' sh {} >"$build/clang-tidy.log" || status=$?
grep -E 'warning:|error:' "$build/clang-tidy.log" | sort -u || true
echo "check-tidy.sh: $(wc -w <<<"$files") files, $(grep -cE '(warning|error):' "$build/clang-tidy.log" || true) findings (all of it in $build/clang-tidy.log)"
exit $((status != 0))
