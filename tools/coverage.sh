#!/usr/bin/env bash
# usage: tools/coverage.sh
# Builds and runs the tests of the coverage preset with clang's
# source-based coverage, then prints the line and branch coverage of the
# Linux product: the files under src/, less the tests beside them, over
# every test and every portcheck that the tests ran. The merged profile is
# build/coverage/coverage.profdata, the report of each file
# build/coverage/coverage.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/coverage
# llvm-profdata and llvm-cov of the clang that builds: clang-N's are llvm-N's.
version=$(clang++ -dumpversion | cut -d. -f1)
tool() { if command -v "$1-$version" >/dev/null; then echo "$1-$version"; else echo "$1"; fi; }
profdata=$(tool llvm-profdata) cov=$(tool llvm-cov)
command -v "$cov" >/dev/null || { echo "coverage.sh: no $cov; bash tools/install-deps.sh installs it" >&2; exit 2; }

# Every process writes its own profile, named by its PID; tests that run
# portcheck as another user write theirs too, and where a PID comes round
# again, the later process, whoever's it is, may write over the earlier's
# file (umask 0 for the tests: else its error on standard error would fail
# the test that reads it). The profiles go in a folder under /tmp, not in
# the build's: that user may not reach the clone (root's, in /root, which
# is 700). So ctest runs here without the preset, whose profiles are the
# build's, and with the preset's other settings.
profiles=$(mktemp -d /tmp/portcheck-profiles.XXXXXX)
trap 'rm -rf "$profiles"' EXIT
chmod 777 "$profiles"
cmake --preset coverage >/dev/null
cmake --build --preset coverage
(umask 0 && LLVM_PROFILE_FILE="$profiles/%p.profraw" \
   ctest --test-dir "$build" --output-on-failure --no-tests=error --timeout 300)
"$profdata" merge -sparse -o "$build/coverage.profdata" "$profiles"/*.profraw

# The first binary as itself, the rest as -object.
binaries=()
while IFS= read -r binary; do binaries+=("$binary"); done < <(
  find "$build" -type f -perm -u+x \( -name portcheck -o -name '*_test' \) ! -path '*/CMakeFiles/*' | sort)
[ ${#binaries[@]} -gt 0 ] || { echo "coverage.sh: no binaries in $build" >&2; exit 1; }
objects=()
for binary in "${binaries[@]:1}"; do objects+=(-object "$binary"); done
"$cov" report -instr-profile="$build/coverage.profdata" "${binaries[0]}" "${objects[@]}" \
  -ignore-filename-regex='_test\.cc$' -ignore-filename-regex='/tests/' \
  -ignore-filename-regex="^$PWD/build/" -ignore-filename-regex='^/usr/' >"$build/coverage.txt" 2>"$build/coverage.warnings"
# The TOTAL line: regions, functions, lines and branches, each as count,
# missed and percentage.
awk '$1 == "TOTAL" { printf "coverage of the Linux product (src/, less its tests): lines %s, branches %s\n", $10, $13 }' \
  "$build/coverage.txt"
