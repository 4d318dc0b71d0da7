#!/usr/bin/env bash
# usage: tools/check-format.sh (no arguments)
# Lists each C++ file of src/ and tests/ that clang-format 19, with
# .clang-format, would change, and how many of its lines, and fails when
# there is one; `clang-format-19 -i` on a file it lists lays it out.
# clang-format 19 is pinned: versions lay some lines out differently
# (14 changes 24 lines of what 19 writes), and Debian 12 and 13 both ship
# 19 as clang-format-19 (tools/install-deps.sh installs it).
set -euo pipefail
cd "$(dirname "$0")/.."
format=clang-format-19
command -v "$format" >/dev/null || { echo "check-format.sh: no $format; bash tools/install-deps.sh installs it" >&2; exit 2; }

unformatted=0 files=0
while IFS= read -r file; do
  files=$((files + 1))
  changed=$("$format" --style=file "$file" | diff "$file" - | grep -c '^<' || true)
  if [ "$changed" -gt 0 ]; then
    echo "not formatted: $file ($changed lines)"
    unformatted=$((unformatted + 1))
  fi
done < <(git ls-files -- 'src/*.cc' 'src/*.h' 'tests/*.cc' 'tests/*.h')
echo "check-format.sh: $unformatted of $files files not formatted by $format"
exit $((unformatted > 0))
