#!/usr/bin/env bash
# usage: tools/check-format.sh [--report-only]
# Lists each C++ file of src/ and tests/ that clang-format 19, with
# .clang-format, would change, and how many of its lines, and fails when
# there is one. With --report-only it lists them and passes: the test
# command runs it so until src/ and tests/ have been formatted in a commit
# of their own (clang-format-19 -i on the files it lists); that commit
# drops --report-only from tools/test-all.sh.
# clang-format 19 is pinned: versions lay some lines out differently
# (14 changes 24 lines of what 19 writes), and Debian 12 and 13 both ship
# 19 as clang-format-19 (tools/install-deps.sh installs it).
set -euo pipefail
cd "$(dirname "$0")/.."
report_only=no
[ "${1:-}" != --report-only ] || report_only=yes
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
if [ $unformatted -gt 0 ] && [ $report_only = yes ]; then
  echo "check-format.sh: reported only (--report-only)"
  exit 0
fi
exit $((unformatted > 0))
