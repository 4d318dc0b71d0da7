# The socket holders both benchmark scripts start. Sourced, with `bin` (the
# release build) and `work` (a scratch folder) set; stop_holders is left to
# the script's own EXIT trap.

holder_pids=()

stop_holders() {
  for pid in "${holder_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${holder_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  holder_pids=()
}

# start_holder ARGS...: a socket_holder, once it says it is ready.
start_holder() {
  local ready=$work/ready.$RANDOM
  "$bin/bench/socket_holder" "$@" >"$ready" &
  holder_pids+=($!)
  for _ in $(seq 1200); do
    grep -q ready "$ready" 2>/dev/null && return 0
    kill -0 "$!" 2>/dev/null || { echo "socket_holder $* failed" >&2; exit 1; }
    sleep 0.1
  done
  echo "socket_holder $* was not ready in 120 s" >&2
  exit 1
}
