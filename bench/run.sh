#!/usr/bin/env bash
# Times portcheck against its peers on connection tables of several sizes,
# all on loopback, and writes the results to BENCHMARKS.md with a plot.
#
# usage: bash bench/run.sh
#   BENCH_RUNS   runs per command, the median is shown (default 5)
#   BENCH_PAIRS  portcheck/floor pairs, run in turn, for the ratios of the
#                first table (default 15)
#   BENCH_LIMIT  seconds a single run may take before the command is
#                reported as "> limit" and not run again (default 20)
#   BENCH_SIZES  table sizes to build (default "1000 10000 100000")
#   BENCH_PART   "ratios": only the first table's rows, printed, and
#                BENCHMARKS.md left as it is (default "all")
#   BENCH_PORTS  the ports of the first table, "free", "busy" or both
#                (default "free busy")
#   BENCH_PORTCHECK  the portcheck to time, e.g. an older build's
#                (default build/release/portcheck)
#   BENCH_BASELINE  with BENCH_PART=baseline: an older build, timed against
#                portcheck in interleaved pairs on every shape, beside
#                each one's lookups and CPU time; the peers are not run, and
#                only the section "Against an older build" of
#                BENCHMARKS.md is written
# Needs root for the peers to see every process's sockets, and for a
# network namespace of its own, so that only its sockets are in the table.
# Everything it starts is killed when it ends, however it ends.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${BENCH_RUNS:-5}
ratio_pairs=${BENCH_PAIRS:-15}
limit=${BENCH_LIMIT:-20}
sizes=${BENCH_SIZES:-"1000 10000 100000"}
part=${BENCH_PART:-all}
ratio_ports=${BENCH_PORTS:-"free busy"}
free_port=61999  # above the ephemeral range, so no socket here mentions it
busy_port=62000
max_per_holder=18000  # a holder may open at most 20,000 descriptors here

bash tools/install-deps.sh bench
cmake --preset release -DPORTCHECK_BENCHMARKS=ON >/dev/null
cmake --build --preset release >/dev/null
# The rest in a network namespace of its own; the packages and the build are
# looked at again there, and find nothing left to do.
if [ "${BENCH_OWN_NETWORK:-}" != 1 ]; then
  exec env BENCH_OWN_NETWORK=1 unshare --net bash "$0" "$@"
fi
ip link set lo up
bin=build/release
portcheck=${BENCH_PORTCHECK:-$bin/portcheck}
baseline=${BENCH_BASELINE:+$(realpath "$BENCH_BASELINE")}
[ "$part" != baseline ] || [ -n "$baseline" ] || { echo "BENCH_PART=baseline needs BENCH_BASELINE" >&2; exit 2; }
ss=$(command -v ss)
work=$(mktemp -d)

source bench/lib.sh
trap 'stop_holders; rm -rf "$work"' EXIT

# median_ms COMMAND: the median wall time in milliseconds, or "> limit".
median_ms() {
  local command=$1 start end elapsed
  start=$(date +%s%N)
  timeout "$limit" sh -c "$command" >/dev/null 2>&1 || [ $? -ne 124 ] || {
    echo "> ${limit}000"
    return
  }
  end=$(date +%s%N)
  elapsed=$(((end - start) / 1000000))
  local warmup=(--warmup 1)
  [ "$elapsed" -lt $((limit * 500)) ] || warmup=()
  # hyperfine takes the shell's own start-up time off.
  hyperfine --runs "$runs" "${warmup[@]}" -i --style none --export-csv "$work/times.csv" \
    "$command" >/dev/null 2>&1
  # hyperfine gives seconds; the median is the fourth column.
  awk -F, 'NR == 2 { printf "%.1f", $4 * 1000 }' "$work/times.csv"
}

# The columns of one row, in table order.
commands() {  # commands PORT
  local port=$1
  echo "portcheck|$portcheck < $work/input.$port"
  echo "bare dump|$bin/bench/bare_dump"
  echo "bare dump, side by side|$bin/bench/bare_dump --side-by-side"
  echo "ss -Htuan|ss -Htuan"
  echo "ss-filtered|ss -Htuan '( sport = :$port or dport = :$port )'"
  echo "ss -p + grep|ss -Htuanp | grep -F :$port"
  echo "netstat -p + grep|netstat -tuanp | grep -F :$port"
  echo "lsof -i|lsof -nP -i :$port"
}

ratio() {  # ratio A B: A / B, or blank when either is unknown
  case "$1$2" in *">"*) echo "" ;; *) awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }' ;; esac
}

# fd directories portcheck opened, one per process it looked at.
processes_scanned() {  # processes_scanned PORT
  strace -f -qq -e trace=openat -o "$work/trace" "$portcheck" <"$work/input.$1" >/dev/null
  grep -cE '"/proc/[0-9]+/fd"' "$work/trace" || true
}

peak_kib() {  # peak_kib PORT
  /usr/bin/time -f %M -o "$work/peak" "$portcheck" <"$work/input.$1" >/dev/null
  cat "$work/peak"
}

for port in $free_port $busy_port; do echo "$port" >"$work/input.$port"; done

# ---- Ratios to the floor, on all cores and on two ----------------------
# Each portcheck run is paired with a run of the bare serial dump under the
# same CPUs, one after the other, so both meet the same load on the machine;
# the ratio is the median of the pairs'.

# The lookups portcheck makes in /proc, counted by the kernel (perf), which
# unlike strace does not slow the walk and so change what it does.
lookups() {  # lookups PORT [taskset ARGS...]
  local port=$1
  shift
  if ! command -v perf >/dev/null; then
    echo "n/a"
    return
  fi
  "$@" perf stat -x, -e syscalls:sys_enter_readlinkat "$portcheck" <"$work/input.$port" \
    2>"$work/perf" >/dev/null
  awk -F, '/readlinkat/ { print $1 }' "$work/perf"
}

# The CPU time one run of PROGRAM takes on two cores, all its threads,
# user and kernel, in ms.
cpu_ms() {  # cpu_ms PORT PROGRAM
  if ! command -v perf >/dev/null; then
    echo "n/a"
    return
  fi
  taskset -c 0,1 perf stat -x, -e task-clock "$2" <"$work/input.$1" 2>"$work/perf" >/dev/null
  awk -F, '/task-clock/ { printf "%.0f", $1 }' "$work/perf"
}

ratio_rows=()
# measure_ratios SHAPE: the free and the busy port on the table as it stands.
measure_ratios() {
  local shape=$1 sockets
  sockets=$("$bin/bench/bare_dump")
  for port in $free_port $busy_port; do
    local lines kind goal_all goal_two goal_ss=""
    case " $ratio_ports " in *" free "*) ;; *) [ "$port" != $free_port ] || continue ;; esac
    case " $ratio_ports " in *" busy "*) ;; *) [ "$port" != $busy_port ] || continue ;; esac
    lines=$("$portcheck" <"$work/input.$port" | grep -cE " (TCP|UDP) " || true)
    if [ "$port" = $free_port ]; then
      kind="free"; goal_all="≤ 0.4"; goal_two="≤ 0.5"; goal_ss="≤ 0.85"
      [ "$lines" = 0 ] || { echo "port $free_port is not free here" >&2; exit 1; }
    else
      kind="$lines lines"
      case $shape in
        pre-fork*) goal_all="≤ 1.5"; goal_two="" ;;
        *) goal_all="≤ 1.25"; goal_two="≤ 1.5" ;;
      esac
    fi
    local all two ss_all ss_two ss_filter="( sport = :$port or dport = :$port )"
    all=$("$bin/bench/interleave" "$ratio_pairs" "$work/input.$port" -- "$portcheck" -- "$bin/bench/bare_dump")
    two=$(taskset -c 0,1 "$bin/bench/interleave" "$ratio_pairs" "$work/input.$port" -- "$portcheck" -- \
      "$bin/bench/bare_dump")
    ss_all=$("$bin/bench/interleave" "$ratio_pairs" "$work/input.$port" -- "$portcheck" -- \
      "$ss" -Htuan "$ss_filter")
    ss_two=$(taskset -c 0,1 "$bin/bench/interleave" "$ratio_pairs" "$work/input.$port" -- "$portcheck" -- \
      "$ss" -Htuan "$ss_filter")
    echo "  $shape, $kind: all cores $all, to ss-filtered $ss_all; two cores $two, to ss-filtered $ss_two" >&2
    read -r pc_all floor_all ratio_all <<<"$all"
    read -r pc_two floor_two ratio_two <<<"$two"
    read -r _ ss_time_all ss_ratio_all <<<"$ss_all"
    read -r _ ss_time_two ss_ratio_two <<<"$ss_two"
    ratio_rows+=("| $shape | $sockets | $kind | $pc_all | $floor_all | **$ratio_all** | $goal_all | $ss_time_all | **$ss_ratio_all** | $goal_ss | $pc_two | $floor_two | **$ratio_two** | $goal_two | $ss_time_two | **$ss_ratio_two** | $goal_ss | $(lookups "$port") | $(lookups "$port" taskset -c 0,1) | $(cpu_ms "$port" "$portcheck") / $(cpu_ms "$port" "$bin/bench/bare_dump") | $(peak_kib "$port") |")
  done
}

# ---- Against an older build (BENCH_PART=baseline) ------------------------
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The median CPU time of 11 runs of PROGRAM on all cores and of 11 pinned
# to two, run in turn, all threads, user and kernel, as "ALL / TWO = RATIO".
cpu_medians() {  # cpu_medians PORT PROGRAM
  local on_all=() on_two=()
  for _ in $(seq 11); do
    on_all+=("$(perf stat -x, -e task-clock "$2" <"$work/input.$1" 2>&1 >/dev/null | awk -F, '/task-clock/ { print $1 }')")
    on_two+=("$(taskset -c 0,1 perf stat -x, -e task-clock "$2" <"$work/input.$1" 2>&1 >/dev/null | awk -F, '/task-clock/ { print $1 }')")
  done
  local a b
  a=$(printf '%s\n' "${on_all[@]}" | median)
  b=$(printf '%s\n' "${on_two[@]}" | median)
  awk -v a="$a" -v b="$b" 'BEGIN { printf "%.0f / %.0f = **%.2f**", a, b, a / b }'
}

baseline_rows=()
# compare SHAPE HOLDER_PID: portcheck and the baseline on the table as it
# stands, the busy port's holder being HOLDER_PID.
compare() {
  local shape=$1 holder=$2 least port
  read -r _ least < <("$bin/bench/walk_floor" "$holder")
  for port in $free_port $busy_port; do
    local kind lines all two
    lines=$("$portcheck" <"$work/input.$port" | grep -cE " (TCP|UDP) " || true)
    if [ "$port" = $free_port ]; then kind=free; else kind="$lines lines"; fi
    all=$("$bin/bench/interleave" "$ratio_pairs" "$work/input.$port" -- "$portcheck" -- "$baseline")
    two=$(taskset -c 0,1 "$bin/bench/interleave" "$ratio_pairs" "$work/input.$port" -- \
      "$portcheck" -- "$baseline")
    local cells=() build
    for build in "$portcheck" "$baseline"; do
      cells+=("$(portcheck=$build lookups "$port") / $(portcheck=$build lookups "$port" taskset -c 0,1)")
      cells+=("$(cpu_medians "$port" "$build")")
    done
    local at_least=0
    [ "$port" != $busy_port ] || at_least=$least
    echo "  $shape, $kind: now against before: all cores $all; two cores $two; lookups ${cells[0]} and ${cells[2]} (least $at_least); CPU ${cells[1]} and ${cells[3]}" >&2
    read -r now_all before_all ratio_all <<<"$all"
    read -r now_two before_two ratio_two <<<"$two"
    baseline_rows+=("| $shape | $kind | $now_all | $before_all | **$ratio_all** | $now_two | $before_two | **$ratio_two** | $at_least | ${cells[0]} | ${cells[2]} | ${cells[1]} | ${cells[3]} |")
  done
}

if [ "$part" = baseline ]; then
  # The busy holder is the second holder of these shapes.
  measure_ratios() { compare "$1" "${holder_pids[1]}"; }
fi

# The shapes: one process holds the busy port's listener and its 4,500
# connections, both ends, with 899 other sockets (9,900 descriptors, 9,001
# matching lines); three more hold 10,000 sockets each. The busy holder
# starts first, so the walk meets the others after it, and with
# --inheritors it is a pre-fork server: 100 children share all its
# descriptors.
shapes=("one holder of 9,001 lines|" "pre-fork: that holder and 100 children|--inheritors 100")
echo "the busy shapes, about 40,000 sockets; $ratio_pairs pairs each" >&2
for entry in "${shapes[@]}"; do
  shape=${entry%%|*}
  start_holder --idle 300
  # shellcheck disable=SC2086 # the options split on purpose
  start_holder --udp 899 --busy-port $busy_port --busy-clients 4500 ${entry#*|}
  for _ in 1 2 3; do start_holder --tcp-pairs 4000 --udp 2000; done
  measure_ratios "$shape"
  stop_holders
done
if [ "$part" = ratios ]; then
  printf '%s\n' "${ratio_rows[@]}"
  exit 0
fi

rows=()
plot_rows=()
# measure SHAPE: times every command on the table as it stands now.
measure() {
  local shape=$1 sockets processes
  sockets=$("$bin/bench/bare_dump")
  processes=$(ls /proc | grep -c '^[0-9]')
  for port in $free_port $busy_port; do
    local kind lines
    lines=$("$portcheck" <"$work/input.$port" | grep -cE " (TCP|UDP) " || true)
    if [ "$port" = $free_port ]; then kind="free"; else kind="$lines lines"; fi
    if [ "$port" = $free_port ] && [ "$lines" != 0 ]; then
      echo "port $free_port is not free here" >&2
      exit 1
    fi
    local times=() names=()
    while IFS='|' read -r name command; do
      names+=("$name")
      times+=("$(median_ms "$command")")
      echo "  $shape, $kind: $name ${times[-1]} ms" >&2
    done < <(commands "$port")
    local row="| $shape | $sockets | $processes | $kind |"
    for t in "${times[@]}"; do row+=" ${t/>\ /> } |"; done
    row+=" $(ratio "${times[0]}" "${times[1]}") | $(ratio "${times[0]}" "${times[2]}") |"
    row+=" $(ratio "${times[5]}" "${times[0]}") |"
    row+=" $(processes_scanned "$port") | $(peak_kib "$port") |"
    rows+=("$row")
    if [ "$port" = $free_port ]; then
      plot_rows+=("$sockets ${times[*]//> */NaN}")
    fi
  done
}

if [ "$part" = baseline ]; then
  # The busy holder is the last of these.
  measure() { compare "$1" "${holder_pids[-1]}"; }
fi
echo "building tables on loopback; each command runs $runs times" >&2
start_holder --idle 300
for size in $sizes; do
  holders=$(((size + max_per_holder - 1) / max_per_holder))
  [ "$holders" -ge 5 ] || holders=5
  busy_clients=$((size / 10 < 2000 ? size / 10 : 2000))
  share=$((size / holders))
  for ((h = 1; h <= holders; h++)); do
    mine=$share
    # The port with many lines lives in the last holder, so a walk that
    # goes by PID meets it last.
    busy=()
    if [ "$h" = "$holders" ]; then
      mine=$((share - 2 * busy_clients - 1))
      [ "$mine" -ge 0 ] || mine=0
      busy=(--busy-port $busy_port --busy-clients $busy_clients)
    fi
    pairs=$((mine * 2 / 5))
    start_holder --tcp-pairs $pairs --udp $((mine - 2 * pairs)) "${busy[@]}"
  done
  measure "$size sockets, $holders holders"
  stop_holders
  start_holder --idle 300
done

# The pre-fork shape: 100 processes that all hold the same 9,000 sockets.
start_holder --tcp-pairs 3000 --udp 1999 --busy-port $busy_port --busy-clients 500 --inheritors 99
measure "pre-fork: 100 processes share 9000"
stop_holders

cores=$(nproc)
model=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')
if [ "$part" = baseline ]; then
  section=$work/section.md
  {
    echo "## Against an older build"
    echo
    echo "Written by \`BENCH_PART=baseline BENCH_BASELINE=... bash bench/run.sh\` on $(date -u +%Y-%m-%d),"
    echo "of the code of $(git rev-parse --short HEAD), $cores cores ($model), kernel $(uname -r):"
    echo "this build (*now*) against $(basename "$baseline") (*before*), on the"
    echo "shapes above, in $ratio_pairs interleaved pairs, on all cores and pinned to two;"
    echo "*ratio* is the median of the pairs' ratios, now over before. *least* is"
    echo "the lookups (\`readlinkat\`) of \`bench/walk_floor\` up to the busy port's holder;"
    echo "*lookups* one run's on all cores / on two; *CPU* the median CPU time of 11"
    echo "runs on all cores / of 11 on two, run in turn, and their ratio (perf)."
    echo
    echo "| shape | port | now | before | ratio | two cores: now | before | ratio | least | lookups, now | before | CPU, now | before |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    printf '%s\n' "${baseline_rows[@]}"
  } >"$section"
  cat "$section"
  # The section replaces the one there, or ends the file.
  awk -v section="$section" '
    /^## Against an older build$/ { while ((getline line < section) > 0) print line; skip = 1; next }
    skip && /^## / { skip = 0 }
    !skip { print }' BENCHMARKS.md >"$work/benchmarks.md"
  grep -q '^## Against an older build$' BENCHMARKS.md || { echo; cat "$section"; } >>"$work/benchmarks.md"
  cp "$work/benchmarks.md" BENCHMARKS.md
  exit 0
fi
{
  echo "# Benchmarks"
  echo
  echo "Written by \`bash bench/run.sh\` on $(date -u +%Y-%m-%d), of the code of $(git rev-parse --short HEAD),"
  echo "$cores cores ($model),"
  echo "kernel $(uname -r). Wall times in milliseconds. All sockets are on loopback,"
  echo "in a network namespace of the benchmark's own, so no other program's are in"
  echo "the table; the kernel's TCP hash tables are still shared by the whole"
  echo "machine, and each dump walks them past other programs' connections too."
  echo "\"free\" asks about port $free_port, which no socket mentions; the other"
  echo "rows ask about port $busy_port, a listener with many connections. The floor"
  echo "is \`bench/bare_dump\`: one sock_diag dump after another of the same four"
  echo "tables, counting and formatting nothing."
  echo
  echo "## Busy ports, against the floor"
  echo
  echo "About 40,000 sockets. One process holds port $busy_port's listener and its"
  echo "4,500 connections, both ends (9,001 lines), among 9,900 descriptors; it"
  echo "starts after 300 idle processes and before three others, which hold"
  echo "10,000 sockets each. In the pre-fork shape, 100 children of it share all"
  echo "its descriptors. Each time is the median of $ratio_pairs pairs, portcheck and the"
  echo "floor run in turn under the same CPUs; the ratio is the median of the"
  echo "pairs' ratios, so load from elsewhere on the machine falls on both."
  echo "*two cores* is the same pinned with \`taskset -c 0,1\`. *lookups* is the"
  echo "\`readlinkat\` calls of one run (perf, which unlike strace does not slow"
  echo "the walk); *CPU, two cores* the CPU time of one run of portcheck / of"
  echo "the floor pinned to two cores, all threads, user and kernel (perf): half"
  echo "of portcheck's is the least wall time two cores allow; *peak KiB*"
  echo "portcheck's maximum resident set size."
  echo "*ss-filtered* is \`ss -Htuan '( sport = :P or dport = :P )'\`, which"
  echo "lets the kernel leave the other sockets out, paired with portcheck the"
  echo "same way; its ratio is portcheck's time over its. Before the kernel"
  echo "filter (04d25ab, the same run with \`BENCH_PORTCHECK\`), a free port took"
  echo "0.71 to 0.92 times the floor and 1.58 to 1.92 times ss-filtered on all"
  echo "cores, 0.89 to 1.02 and 1.95 to 2.12 on two."
  echo
  echo "| shape | sockets | port | portcheck | floor | ratio | goal | ss-filtered | ratio | goal | two cores: portcheck | floor | ratio | goal | ss-filtered | ratio | goal | lookups | lookups, two cores | CPU, two cores | peak KiB |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${ratio_rows[@]}"
  echo
  echo "## A busy port on two cores"
  echo
  echo "A busy port pinned to two cores is bound by CPU time: the column *CPU, two"
  echo "cores* shows what one run needs against the floor's, and two cores cannot"
  echo "finish it in less than half of that. Most of it is the kernel's lookup of"
  echo "each descriptor, a few microseconds each, and the run must look at the"
  echo "holder's 9,900 descriptors and every lower process's (*lookups, two"
  echo "cores*, the least there can be). The kernel copies out only the matching"
  echo "sockets, and TCP's two tables come in one dump, so the dump's share is"
  echo "small; where the kernel tells a descriptor folder's size (Linux 6.2 on),"
  echo "a big holder's descriptors are read without listing them first. The"
  echo "owner walk's own floor, below, sets the walk against that work."
  echo
  echo "## Table sizes, and the peers"
  echo
  echo "The median of $runs runs (hyperfine); \"> ${limit}000\" is a command that"
  echo "took longer than ${limit} s once and was not run again. 300 idle processes"
  echo "run beside the holders, and the busy port is held by the holder with the"
  echo "highest PID, the walk's worst case."
  echo
  echo "- *portcheck* is \`portcheck < input > /dev/null\`; *bare dump* the floor."
  echo "  portcheck dumps the four tables side by side on four threads; *side by"
  echo "  side* is the bare dump doing the same (\`bare_dump --side-by-side\`)."
  echo "- *÷ floor* and *÷ side by side* are portcheck's time over those two;"
  echo "  *ss -p ÷* is \`ss -p | grep\`'s time over portcheck's."
  echo "- *scanned* is how many processes' descriptor folders portcheck opened"
  echo "  (strace); *peak KiB* its maximum resident set size (\`/usr/bin/time\`)."
  echo
  echo "| table | sockets | processes | port | portcheck | bare dump | side by side | ss -Htuan | ss-filtered | ss -p + grep | netstat -p + grep | lsof -i | ÷ floor | ÷ side by side | ss -p ÷ | scanned | peak KiB |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
  echo
  echo "![time against table size, free port](bench/time-vs-size.png)"
} >BENCHMARKS.md

# The owner walk against its own floor, a section of its own.
bash bench/walk.sh >/dev/null

printf '%s\n' "${plot_rows[@]}" | head -n "$(wc -w <<<"$sizes")" >"$work/plot.dat"
gnuplot <<EOF
set terminal pngcairo size 900,560 noenhanced
set output "bench/time-vs-size.png"
set title "Free port: wall time against table size ($cores cores)"
set logscale xy
set xrange [700:150000]
set xlabel "sockets in the table"
set ylabel "milliseconds (median of $runs)"
set key left top
set grid
plot for [column=2:9] "$work/plot.dat" using 1:column with linespoints lw 2 \
  title word("portcheck bare-dump bare-dump-side-by-side ss-Htuan ss-filtered ss-p+grep netstat-p+grep lsof-i", column - 1)
EOF

cat BENCHMARKS.md
