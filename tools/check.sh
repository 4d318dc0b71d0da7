# Sourced by the shell tests: check NAME EXPECTED ACTUAL says ok or FAILED
# with both values, and counts failures in $failures.
failures=0
check() {
  if [ "$2" == "$3" ]; then
    echo "ok: $1"
  else
    echo "FAILED: $1"
    printf '  expected: %q\n  actual:   %q\n' "$2" "$3"
    failures=$((failures + 1))
  fi
}
