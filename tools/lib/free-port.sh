#!/usr/bin/env bash
# Prints a port in 20000..59999 that no TCP or UDP socket of this machine
# uses now. Five digits match as plain text only the port itself, so no
# line mentions it either.
set -euo pipefail
for _ in $(seq 200); do
  port=$((20000 + RANDOM % 40000))
  hex=$(printf '%04X' "$port")
  if ! grep -qi ":$hex " /proc/net/tcp /proc/net/tcp6 /proc/net/udp /proc/net/udp6; then
    echo "$port"
    exit 0
  fi
done
echo "free-port.sh: no free port found" >&2
exit 1
