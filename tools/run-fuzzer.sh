#!/usr/bin/env bash
# Runs one libFuzzer target from its seed corpus for a while.
# usage: run-fuzzer.sh TARGET SEED_DIR SECONDS [CORPUS_DIR]
# New inputs go to CORPUS_DIR (a temporary folder when none is given); the
# seeds are only read. An input that breaks the target is saved beside the
# target as crash-*, leak-* or timeout-*.
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: run-fuzzer.sh TARGET SEED_DIR SECONDS [CORPUS_DIR]" >&2; exit 2; }
target=$1 seeds=$2 seconds=$3 corpus=${4:-}

if [ -z "$corpus" ]; then
  corpus=$(mktemp -d)
  trap 'rm -rf "$corpus"' EXIT
fi
mkdir -p "$corpus"
"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$(dirname "$target")/" "$corpus" "$seeds"
