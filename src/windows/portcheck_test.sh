#!/usr/bin/env bash
# The real portcheck.exe through a pipe, under Wine.
# usage: portcheck_test.sh WINE_RUN PREFIX FINDSTR PORTCHECK_EXE PLANTED_NETSTAT_EXE
#                          PLANTED_CMD_EXE WITHOUT_COMSPEC_EXE
set -uo pipefail
wine_run=$1 prefix=$2 findstr=$3 exe=$4 planted=$5 planted_cmd=$6 without_comspec=$7

source "$(dirname "$0")/../../tools/lib/check.sh"

# Run from a directory holding a netstat.exe and a cmd.exe that must never run.
workdir=$(mktemp -d)
trap 'rm -rf "$workdir"' EXIT
cp "$planted" "$workdir/netstat.exe"
cp "$planted_cmd" "$workdir/cmd.exe"
cp "$without_comspec" "$workdir/without_comspec.exe"
cp "$exe" "$workdir/portcheck.exe"
cd "$workdir"

run() {  # run INPUT [LAUNCHER]: portcheck's output, carriage returns dropped
  printf '%s' "$1" | "$wine_run" "$prefix" "$findstr" ${2:+"$2"} ./portcheck.exe | tr -d '\r'
  echo "[exit ${PIPESTATUS[1]}]"
}

# Wine's pause asks in its own words, and at the end of input ends the line
# no more than the Windows one does.
request="Press any key to continue... "

free_port=$(bash "$(dirname "$0")/../../tools/lib/free-port.sh")
check "a free port is probed" \
  "input port: bind 0, port:$free_port
no error
${request}[exit 0]" "$(run "$free_port"$'\n')"

check "a planted netstat.exe is not run" "absent" \
  "$([ -e planted-netstat-ran ] && echo present || echo absent)"

# With COMSPEC unset, the runtime's system would look for cmd.exe by its
# bare name, and find the one here first.
check "without COMSPEC, a free port is probed" \
  "input port: bind 0, port:$free_port
no error
${request}[exit 0]" "$(run "$free_port"$'\n' ./without_comspec.exe)"
check "without COMSPEC, a planted cmd.exe is not run" "absent" \
  "$([ -e planted-cmd-ran ] && echo present || echo absent)"

for input in -5 65536 99999999999; do
  check "out of range: $input" "input port: input error
${request}[exit 0]" "$(run "$input"$'\n')"
done

# No number at all is a search for port 0, as scanf leaves it.
port_zero=$(run $'0\n')
check "a search for 0 ends well" "${request}[exit 0]" "${port_zero##*$'\n'}"
for input in $'abc\n' '' $'+\n'; do
  check "no number: $(printf '%q' "$input")" "$port_zero" "$(run "$input")"
done

exit $((failures > 0))
