#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# One address holds many idle connections (half a request line, then
# silence) to a router whose hard descriptor limit is small: how many of them
# the router keeps (has accepted and holds open), how many descriptors it
# then uses, and how long a request with credentials from another address
# takes (the worst of five). With
# OTHER_BUILD the router of that build takes its turn too.
# Runs inside private network, mount and pid namespaces.
# usage: bench/idle-flood.sh [BUILD_DIR [OTHER_BUILD]]   (as root; needs curl, python3)
#   PB_BENCH_LIMIT (default 1024) the router's descriptor limit;
#   PB_BENCH_IDLE (default 1200) the idle connections.
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
need curl python3
need_root "the router needs it"
need_build bin/pb-router
other=$(other_build)
run_privately --net --mount --pid --fork --mount-proc
ulimit -n "$(ulimit -Hn)"
limit=${PB_BENCH_LIMIT:-1024}
idle=${PB_BENCH_IDLE:-1200}
make_workdir flood

# flood PROGRAM: one round against PROGRAM started under the limit.
flood() {
  (ulimit -n "$limit" && ulimit -Hn "$limit" && start_router 17603 172.18.96.0/24 "$1" && wait "$router_pid") &
  local runner=$!
  for _ in $(seq 1 100); do curl -s -o /dev/null http://127.0.0.1:17603/ && break; sleep 0.1; done
  local pid
  pid=$(pgrep -n -f "^$1\$")
  # All from 127.0.0.2 (one address); the timed requests come from 127.0.0.1.
  python3 "$repo/bench/idle-clients.py" 127.0.0.1 17603 "$idle" "$idle" 30 >"$work/idle" &
  local holder=$!
  for _ in $(seq 1 300); do grep -q held "$work/idle" && break; sleep 0.1; done
  local worst=0 t code codes=""
  for _ in 1 2 3 4 5; do
    read -r t code < <(curl -s -o /dev/null -w '%{time_total} %{http_code}\n' -m 30 \
      -u admin:bench http://127.0.0.1:17603/api/system || echo "30 000")
    worst=$(awk -v a="$worst" -v b="$t" 'BEGIN { print (b * 1000 > a) ? b * 1000 : a }')
    codes="$codes $code"
  done
  local kept
  # Only the router's own sockets: connections still waiting in its listen
  # queue are established too, but belong to no process yet.
  kept=$(ss -Htnp state established "( sport = :17603 and src 127.0.0.1 and dst 127.0.0.2 )" |
    grep -c "pid=$pid," || true)
  printf '%s: %s of %s idle connections kept, %s descriptors open, limit %s;' \
    "$1" "$kept" "$idle" "$(ls "/proc/$pid/fd" | wc -l)" "$limit"
  printf ' a request from elsewhere: worst %.1f ms, answers%s\n' "$worst" "$codes"
  kill "$holder" "$pid"
  wait "$holder" "$runner" 2>/dev/null || true
}

flood "$build/bin/pb-router"
[ -z "$other" ] || flood "$other/bin/pb-router"
echo "load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
