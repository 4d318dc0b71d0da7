#!/usr/bin/env bash
# Times portcheck's owner walk where kcmp cannot tell threads' tables apart:
# one process of THREADS threads sharing DESCRIPTORS descriptors beside a
# listener no table holds, with kcmp as it is, refused (EPERM) and missing
# (ENOSYS), in network and PID namespaces of its own. Each row is the
# median of interleaved pairs against kcmp as it is, and prints the answer.
#
# usage: bash bench/without_kcmp.sh
#   BENCH_SHAPES     THREADSxDESCRIPTORS rows (default "1000x1000 2000x2000")
#   BENCH_PAIRS      pairs a ratio (default 9)
#   BENCH_PORTCHECK  the binary to time (default build/release/portcheck)
#   BENCH_BASELINE   an older build, timed too, in 3 pairs (it may take seconds)
# Needs root. Prints its table; BENCHMARKS.md is left as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${BENCH_KCMP_NETNS:-}" != 1 ]; then
  cmake --preset release -DPORTCHECK_BENCHMARKS=ON >/dev/null
  cmake --build --preset release >/dev/null
  BENCH_KCMP_NETNS=1 exec unshare --net --pid --fork --mount-proc bash "$0" "$@"
fi
ip link set lo up
bin=build/release
helper=$bin/bench/without_kcmp
port=62100
work=$(mktemp -d)
echo $port >"$work/input"
holder=
trap '[ -z "$holder" ] || kill "$holder"; rm -rf "$work"' EXIT
echo "| shape | build | kcmp | ms | as it is, ms | ratio | answer |"
echo "|---|---|---|---|---|---|---|"
for shape in ${BENCH_SHAPES:-1000x1000 2000x2000}; do
  "$helper" hold "${shape%x*}" "${shape#*x}" $port >"$work/ready" &
  holder=$!
  for _ in $(seq 600); do grep -q ready "$work/ready" && break; sleep 0.1; done
  for which in now ${BENCH_BASELINE:+before}; do
    build=$(realpath "${BENCH_PORTCHECK:-$bin/portcheck}") pairs=${BENCH_PAIRS:-9}
    [ "$which" = now ] || build=$(realpath "$BENCH_BASELINE") pairs=3
    for error in 1 38; do
      read -r ms it_is ratio < <("$bin/bench/interleave" "$pairs" "$work/input" -- \
        "$helper" run $error "$build" -- "$helper" run 0 "$build")
      answer=$("$helper" run $error "$build" <"$work/input" | awk '/LISTENING/ { print $NF }')
      name=$([ $error = 1 ] && echo "refused (EPERM)" || echo "missing (ENOSYS)")
      echo "| $shape | $which | $name | $ms | $it_is | **$ratio** | $answer |"
    done
  done
  kill "$holder"
  wait "$holder" 2>/dev/null || true
  holder=
done
