#!/usr/bin/env bash
# Times portcheck's owner walk on a busy port against its serial floor
# (bench/walk_floor: the bare serial dump, then every descriptor link of
# every process up to the holder's PID, one after another), and writes the
# section "The owner walk" of BENCHMARKS.md. bench/run.sh runs it last; it
# runs alone too. It runs in network and PID namespaces of its own, so the
# table and the processes below the holder are the shape's alone, whatever
# else runs on the machine.
#
# usage: bash bench/walk.sh
#   BENCH_WALK_SHAPES  which rows, of: shape processes-100 processes-5000
#                      descriptors-100 descriptors-19000 non-root above
#                      (default all)
#   BENCH_PAIRS        portcheck/floor pairs per ratio, run in turn (default 15)
#   BENCH_LOOKUPS      runs counted for the lookups column (default 11)
#   BENCH_CPU_RUNS     runs on each side for the CPU column (default 21)
#   BENCH_PORTCHECK    the binary to time (default build/release/portcheck)
#   BENCH_BASELINE     an older build to set beside it: each row is measured
#                      for both, and the two are timed against each other in
#                      interleaved pairs (default none)
# Needs root. Everything it starts is killed when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${BENCH_WALK_NETNS:-}" != 1 ]; then
  bash tools/install-deps.sh bench >/dev/null
  cmake --preset release -DPORTCHECK_BENCHMARKS=ON >/dev/null
  cmake --build --preset release >/dev/null
  BENCH_WALK_NETNS=1 exec unshare --net --pid --fork --mount-proc bash "$0" "$@"
fi
ip link set lo up

shapes=${BENCH_WALK_SHAPES:-"shape processes-100 processes-5000 descriptors-100 descriptors-19000 non-root above"}
pairs=${BENCH_PAIRS:-15}
counted=${BENCH_LOOKUPS:-11}
cpu_runs=${BENCH_CPU_RUNS:-21}
bin=build/release
portcheck=$(realpath "${BENCH_PORTCHECK:-$bin/portcheck}")
baseline=${BENCH_BASELINE:+$(realpath "$BENCH_BASELINE")}
floor=$bin/bench/walk_floor
busy_port=62000
work=$(mktemp -d)
chmod 755 "$work"
echo $busy_port >"$work/input"
chmod 644 "$work/input"

source bench/lib.sh
trap 'stop_holders; rm -rf "$work"' EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

readlinks() {  # readlinks [taskset ARGS...]: portcheck's readlinkat calls in one run
  "$@" perf stat -x, -e syscalls:sys_enter_readlinkat "$portcheck" <"$work/input" \
    2>"$work/perf" >/dev/null
  awk -F, '/readlinkat/ { print $1 }' "$work/perf"
}

cpu_ms() {  # cpu_ms [taskset ARGS...]: CPU time of one run, all threads, user and kernel
  "$@" perf stat -x, -e task-clock "$portcheck" <"$work/input" 2>"$work/perf" >/dev/null
  awk -F, '/task-clock/ { printf "%.1f\n", $1 }' "$work/perf"
}

rows=()
# measure ROW HOLDER_PID: the ratios, lookups and CPU time on the table as it
# stands, for portcheck and, beside it, the baseline.
measure() {
  local build
  for build in "$portcheck" $baseline; do
    portcheck=$build measure_build "$@"
  done
  [ -n "$baseline" ] && [ "$1" != non-root ] || return 0
  local all two
  all=$("$bin/bench/interleave" "$pairs" "$work/input" -- "$portcheck" -- "$baseline")
  two=$(taskset -c 0,1 "$bin/bench/interleave" "$pairs" "$work/input" -- "$portcheck" -- "$baseline")
  echo "  $1, against the baseline: all cores $all; two cores $two" >&2
  read -r new_all old_all ratio_all <<<"$all"
  read -r new_two old_two ratio_two <<<"$two"
  vs_rows+=("| $1 | $new_all | $old_all | **$ratio_all** | $new_two | $old_two | **$ratio_two** |")
}

# The name a build goes by in the table.
build_name() {
  [ -n "$baseline" ] || return 0
  if [ "$1" = "$baseline" ]; then echo " (before)"; else echo " (now)"; fi
}

measure_build() {
  local row=$1$(build_name "$portcheck") holder=$2 sockets least lines
  read -r sockets least < <("$floor" "$holder")
  lines=$("$portcheck" <"$work/input" | grep -cE " (TCP|UDP) " || true)
  local processes
  processes=$(ls /proc | grep -c '^[0-9]')
  if [ "$1" = non-root ]; then
    # Another user's busy port: no process's table may be read.
    local as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    strace -u nobody -f -qq -c -e trace=openat,getdents64 -o "$work/strace" \
      "$portcheck" <"$work/input" >/dev/null
    local opens listings
    opens=$(awk '$NF == "openat" { print $4 }' "$work/strace")
    listings=$(awk '$NF == "getdents64" { print $4 }' "$work/strace")
    local times=()
    for _ in $(seq "$counted"); do
      local start end
      start=$(date +%s%N)
      "${as_nobody[@]}" "$portcheck" <"$work/input" >/dev/null
      end=$(date +%s%N)
      times+=($(((end - start) / 1000)))
    done
    local ms
    ms=$(printf '%s\n' "${times[@]}" | median | awk '{ printf "%.1f", $1 / 1000 }')
    echo "  $row: $opens openat, $listings getdents64, $processes processes, $ms ms" >&2
    rows+=("| $row | $sockets | $processes | $lines | $ms ms as nobody | | | | | | | | **$opens openat** ($(awk -v o="$opens" -v p="$processes" 'BEGIN { printf "%.2f", o / p }') per process), $listings getdents64 |")
    return
  fi
  local all two
  all=$("$bin/bench/interleave" "$pairs" "$work/input" -- "$portcheck" -- "$floor" "$holder")
  two=$(taskset -c 0,1 "$bin/bench/interleave" "$pairs" "$work/input" -- "$portcheck" -- \
    "$floor" "$holder")
  read -r pc_all floor_all ratio_all <<<"$all"
  read -r pc_two floor_two ratio_two <<<"$two"
  # Lookups against the least, read again before each run (processes come and go).
  local at_least=0 most_all=0 most_two=0 lookups
  most() { awk -v m="$1" -v l="$2" -v f="$3" 'BEGIN { r = l / f; print (r > m) ? r : m }'; }
  for _ in $(seq "$counted"); do
    read -r _ least < <("$floor" "$holder")
    lookups=$(readlinks taskset -c 0,1)
    [ "$lookups" -gt "$least" ] || at_least=$((at_least + 1))
    most_two=$(most "$most_two" "$lookups" "$least")
    read -r _ least < <("$floor" "$holder")
    lookups=$(readlinks)
    most_all=$(most "$most_all" "$lookups" "$least")
  done
  # In turn, so that the machine's load weighs on both alike.
  local cpu_all cpu_two runs_all=() runs_two=()
  for _ in $(seq "$cpu_runs"); do
    runs_all+=("$(cpu_ms)")
    runs_two+=("$(cpu_ms taskset -c 0,1)")
  done
  cpu_all=$(printf '%s\n' "${runs_all[@]}" | median)
  cpu_two=$(printf '%s\n' "${runs_two[@]}" | median)
  local cpu_ratio
  cpu_ratio=$(awk -v a="$cpu_all" -v b="$cpu_two" 'BEGIN { printf "%.2f", a / b }')
  most_all=$(awk -v m="$most_all" 'BEGIN { printf "%.2f", m }')
  most_two=$(awk -v m="$most_two" 'BEGIN { printf "%.2f", m }')
  echo "  $row: all cores $all; two cores $two; least lookups $least, $at_least/$counted at it on two cores, at most ${most_two}x there and ${most_all}x on all; CPU $cpu_all / $cpu_two ms" >&2
  rows+=("| $row | $sockets | $processes | $lines | $pc_all | $floor_all | **$ratio_all** | $pc_two | $floor_two | **$ratio_two** | $least | $at_least of $counted, ≤ ${most_two}×; ≤ ${most_all}× | $cpu_all / $cpu_two = **$cpu_ratio** |")
}

# One row: IDLE processes, then two holders of 13,000 sockets, then the
# busy holder, started last: the listener and CLIENTS connections, both
# ends, and UDP sockets up to its share of descriptors.
row() {  # row NAME IDLE CLIENTS UDP
  local name=$1 idle=$2 clients=$3 udp=$4
  start_holder --idle "$idle"
  for _ in 1 2; do start_holder --tcp-pairs 5200 --udp 2600; done
  start_holder --udp "$udp" --busy-port $busy_port --busy-clients "$clients"
  measure "$name" "${holder_pids[-1]}"
  stop_holders
}

# The busy shape of run.sh: 300 idle processes, the busy holder of 9,900
# descriptors, then three holders of 10,000 sockets above it, which a walk
# that reads ahead of the holders reads for nothing.
row_above() {
  start_holder --idle 300
  start_holder --udp 899 --busy-port $busy_port --busy-clients 4500
  local holder=${holder_pids[-1]}
  for _ in 1 2 3; do start_holder --tcp-pairs 4000 --udp 2000; done
  measure "three holders above it" "$holder"
  stop_holders
}

vs_rows=()
echo "the owner walk, in network and PID namespaces of their own; $pairs pairs a ratio" >&2
for shape in $shapes; do
  case $shape in
    shape) row "the shape: 1,000 processes, a holder of 10,000" 1000 4500 999 ;;
    processes-100) row "100 processes" 100 4500 999 ;;
    processes-5000) row "5,000 processes" 5000 4500 999 ;;
    descriptors-100) row "a holder of 100 descriptors" 1000 49 1 ;;
    descriptors-19000) row "a holder of 19,000 descriptors" 1000 4500 9999 ;;
    non-root) row non-root 1000 4500 999 ;;
    above) row_above ;;
    *) echo "unknown shape $shape" >&2; exit 2 ;;
  esac
done

section=$work/section.md
{
  echo "## The owner walk"
  echo
  echo "Written by \`bash bench/walk.sh\` on $(date -u +%Y-%m-%d), of the code of $(git rev-parse --short HEAD),"
  echo "$(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), kernel $(uname -r), in network and"
  echo "PID namespaces of its own. The busy holder starts last, so it has the highest PID,"
  echo "after the idle processes and two holders of 13,000 sockets each; it holds"
  echo "port $busy_port's listener and its 4,500 connections, both ends (9,001 lines),"
  echo "and UDP sockets up to its descriptors. The last row is run.sh's busy shape:"
  echo "300 idle processes, the holder of 9,900, and three holders of 10,000 above"
  echo "it. The floor is \`bench/walk_floor\`: the bare serial dump, then every"
  echo "descriptor link of every process up to the holder's PID, read one after"
  echo "another. Times are medians of $pairs pairs, portcheck"
  echo "and the floor run in turn under the same CPUs; the ratio is the median of the"
  echo "pairs'. The machine is shared with other builds, so the pairs interleave and"
  echo "the medians are what counts. *least* is the floor's lookups (\`readlinkat\`);"
  echo "*lookups* how many of $counted runs on two cores made no more than the least"
  echo "and the most any of them made over it, then the most any run on all cores"
  echo "made over it (perf). *CPU* is the median"
  echo "CPU time of $cpu_runs runs on all cores over that of $cpu_runs on two, run in"
  echo "turn. Goals: ratio ≤ 0.25 on all cores and ≤ 0.55 on two in the shape;"
  echo "lookups ≤ 1.2× the least in every run, on two cores and on all; CPU ≤ 1.25;"
  echo "as a plain user asking about another user's port, ≤ 1.25 openat per process"
  echo "plus a constant (strace -f)."
  echo
  echo "| row | sockets | processes | lines | portcheck | floor | ratio | two cores: portcheck | floor | ratio | least | lookups | CPU, all / two cores |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
  if [ ${#vs_rows[@]} -gt 0 ]; then
    echo
    echo "Against the baseline ($(basename "$baseline")), in interleaved pairs in the same run: the"
    echo "median wall time of each, and the median of the pairs' ratios, now over before."
    echo
    echo "| row | now | before | ratio | two cores: now | before | ratio |"
    echo "|---|---|---|---|---|---|---|"
    printf '%s\n' "${vs_rows[@]}"
  fi
} >"$section"
cat "$section"
# The section replaces the one there, or ends the file.
if [ -f BENCHMARKS.md ]; then
  awk -v section="$section" '
    /^## The owner walk$/ { while ((getline line < section) > 0) print line; skip = 1; next }
    skip && /^## / { skip = 0 }
    !skip { print }' BENCHMARKS.md >"$work/benchmarks.md"
  grep -q '^## The owner walk$' BENCHMARKS.md || { echo; cat "$section"; } >>"$work/benchmarks.md"
  cp "$work/benchmarks.md" BENCHMARKS.md
else
  cp "$section" BENCHMARKS.md
fi
