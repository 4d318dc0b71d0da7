#!/usr/bin/env bash
# wine-run.sh PREFIX FINDSTR PROGRAM [ARG...]
# Runs a Windows program under Wine in a throwaway prefix of the build's own,
# made on first use. Wine's builtin findstr prints nothing and always exits 0,
# so FINDSTR (a plain-text one) is put in the prefix's system directory and
# preferred to the builtin.
set -euo pipefail
prefix=$1 findstr=$2
shift 2

export WINEPREFIX=$prefix WINEDEBUG=-all
# No Mono or Gecko install prompts; our findstr.exe over Wine's builtin.
export WINEDLLOVERRIDES="mscoree,mshtml=;findstr.exe=n"
wine=$(command -v wine || command -v wine64)

mkdir -p "$prefix"
(
  flock 9
  if [ ! -f "$prefix/.portcheck-ready" ]; then
    "$wine" wineboot -i >/dev/null 2>&1 </dev/null
    "$(dirname "$wine")/wineserver" -w 2>/dev/null || true
    touch "$prefix/.portcheck-ready"
  fi
  system32="$prefix/drive_c/windows/system32"
  if ! cmp -s "$findstr" "$system32/findstr.exe"; then cp "$findstr" "$system32/findstr.exe"; fi
) 9>"$prefix.lock"

exec "$wine" "$@"
