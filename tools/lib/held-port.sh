# Sourced by the shell tests: hold_port PORT keeps a TCP listener and a bound
# UDP socket on 127.0.0.1:PORT, each in a socat process of its own, until
# release_ports; held_lines PORT prints the two lines portcheck shows for
# them, with their owners' PIDs.
held_pids=()
hold_port() {
  local port=$1 hex
  hex=$(printf '%04X' "$port")
  socat -u "TCP4-LISTEN:$port,bind=127.0.0.1" - >/dev/null </dev/null 2>&1 &
  held_tcp=$!
  socat -u "UDP4-RECV:$port,bind=127.0.0.1" - >/dev/null </dev/null 2>&1 &
  held_udp=$!
  held_pids+=("$held_tcp" "$held_udp")
  for _ in $(seq 100); do
    if grep -q "^ *[0-9]*: 0100007F:$hex 00000000:0000 0A " /proc/net/tcp &&
       grep -q "^ *[0-9]*: 0100007F:$hex " /proc/net/udp; then
      return 0
    fi
    sleep 0.05
  done
  echo "hold_port: socat holds no socket on port $port" >&2
  return 1
}
held_lines() {
  printf '  %-5s  %-21s  %-21s  %-16s%s\n' TCP "127.0.0.1:$1" 0.0.0.0:0 LISTENING "$held_tcp" \
                                              UDP "127.0.0.1:$1" '*:*' '' "$held_udp"
}
release_ports() {
  [ ${#held_pids[@]} -eq 0 ] || kill "${held_pids[@]}" 2>/dev/null || true
  held_pids=()
}
