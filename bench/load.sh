#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The HTTP side under load and under idle attackers: wrk with 10, 100 and
# 1000 connections on /api/system and /api/apps (20 apps installed) while
# 5000 half-open connections (half a request line, then silence) are held
# from 20 source addresses, against pb-router and, in the same run, nginx
# serving the same answers as static files with one worker per core under the
# same idle load. The two take turns for every path and connection count
# (PB_BENCH_ROUNDS turns each, default 2), so a change of the machine's load
# falls on both alike. Reports requests/s, p50, p99 and p99.9 latency and
# errors (wrk with a 10 s timeout), the router's RSS and threads after each
# run, its RSS at the start, at its peak and 10 s after the last connection
# closed, plus the time of a single authenticated request while only the idle
# connections are held.
# Runs inside private network, mount and pid namespaces.
# usage: bench/load.sh [BUILD_DIR]   (as root; needs wrk, nginx, curl, python3)
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
need wrk nginx curl python3
need_root "the router needs it"
need_build bin/pb-router
run_privately --net --mount --pid --fork --mount-proc
ulimit -n "$(ulimit -Hn)"
idle=${PB_BENCH_IDLE:-5000}
seconds=${PB_BENCH_SECONDS:-5}
make_workdir load
start_router 17603 172.18.97.0/24
router=$router_pid

for i in $(seq -w 1 20); do
  mkdir -p "$work/src/app$i/scripts"
  printf '{"id":"app%s","name":"App %s","version":"1.0.%s"}' "$i" "$i" "$i" >"$work/src/app$i/manifest.json"
  printf '#!/bin/sh\nexec sleep 1000000\n' >"$work/src/app$i/scripts/start.sh"
  tar -czf "$work/app$i.vpk" -C "$work/src" "app$i"
  curl -sf -u admin:bench -F "pkg=@$work/app$i.vpk" http://127.0.0.1:17603/api/install |
    grep -q '"code":0,' || { echo "install of app$i failed" >&2; exit 1; }
done

mkdir -p "$work/nginx/html"
curl -s -u admin:bench http://127.0.0.1:17603/api/system >"$work/nginx/html/system"
curl -s -u admin:bench http://127.0.0.1:17603/api/apps >"$work/nginx/html/apps"
# nginx below the router's ports: the app pages take the ones from 17604 up.
start_nginx 16384 "server { listen 127.0.0.1:17590; root $work/nginx/html; default_type application/json; }"

auth=$(printf 'admin:bench' | base64)

# wrk prints no 99.9th percentile of its own; its done() hook reads them all.
cat >"$work/percentiles.lua" <<'LUA'
done = function(summary, latency, requests)
  io.write(string.format("percentiles %.2f %.2f %.2f\n", latency:percentile(50) / 1000,
    latency:percentile(99) / 1000, latency:percentile(99.9) / 1000))
end
LUA

# One wrk run: "req/s p50 p99 p99.9 errors", latencies in ms.
measure() {
  wrk -t2 -c"$2" -d"${seconds}s" --timeout 10s -s "$work/percentiles.lua" \
    -H "Authorization: Basic $auth" "$1" 2>&1 |
    awk '/Requests\/sec/ { rate = $2 }
         /^percentiles/ { p50 = $2; p99 = $3; p999 = $4 }
         /Socket errors/ { gsub(",", ""); errors += $4 + $6 + $8 + $10 }
         /Non-2xx/ { errors += $5 }
         END { printf "%s %s %s %s %d\n", rate, p50, p99, p999, errors }'
}

# Time of one authenticated request, in ms, the worst of five.
single() {
  local worst=0 t
  for _ in 1 2 3 4 5; do
    t=$(curl -s -o /dev/null -w '%{time_total}' -m 30 -u admin:bench "$1" || echo 30)
    worst=$(awk -v a="$worst" -v b="$t" 'BEGIN { print (b * 1000 > a) ? b * 1000 : a }')
  done
  echo "$worst"
}

rss_start=$(proc_status "$router" VmRSS)
declare -A port=([pb-router]=17603 [nginx]=17590)
declare -A holder
for server in pb-router nginx; do
  python3 "$repo/bench/idle-clients.py" 127.0.0.1 "${port[$server]}" "$idle" 250 3600 >"$work/idle.$server" &
  holder[$server]=$!
done
for server in pb-router nginx; do
  for _ in $(seq 1 300); do grep -q held "$work/idle.$server" && break; sleep 0.2; done
  grep -q held "$work/idle.$server" || { echo "could not open $idle idle connections to $server" >&2; exit 1; }
done
for server in pb-router nginx; do
  if [ "$server" = pb-router ]; then sys=/api/system; else sys=/system; fi
  echo "$server with $idle idle connections held: one request takes $(single "http://127.0.0.1:${port[$server]}$sys") ms at worst" >&2
done

printf '%-9s %-12s %5s %10s %8s %8s %8s %6s %9s %7s\n' server path conns req/s p50-ms p99-ms p999-ms errors \
  rss-KiB threads
declare -A rate
threads_max=0
for path in system apps; do
  for conns in 10 100 1000; do
    for round in $(seq 1 "${PB_BENCH_ROUNDS:-2}"); do
      for server in pb-router nginx; do
        if [ "$server" = pb-router ]; then url=/api/$path; else url=/$path; fi
        read -r r p50 p99 p999 e < <(measure "http://127.0.0.1:${port[$server]}$url" "$conns")
        rss=-; threads=-
        if [ "$server" = pb-router ]; then
          rss=$(proc_status "$router" VmRSS); threads=$(proc_status "$router" Threads)
          [ "$threads" -le "$threads_max" ] || threads_max=$threads
        fi
        printf '%-9s %-12s %5s %10s %8s %8s %8s %6s %9s %7s\n' "$server" "$url" "$conns" "$r" "$p50" "$p99" \
          "$p999" "$e" "$rss" "$threads"
        rate[$server.$path.$conns]=$(awk -v a="${rate[$server.$path.$conns]:-0}" -v b="$r" -v n="$round" \
          'BEGIN { print a + (b - a) / n }')
      done
    done
  done
done
kill "${holder[@]}"; wait "${holder[@]}" 2>/dev/null || true
# Every connection is closed now: what the router took for them should come back.
sleep 10
echo "router RSS at the start $rss_start KiB, peak $(proc_status "$router" VmHWM) KiB," \
  "10 s after the load $(proc_status "$router" VmRSS) KiB; at most $threads_max threads;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
for path in system apps; do
  for conns in 10 100 1000; do
    awk -v a="${rate[pb-router.$path.$conns]:-0}" -v b="${rate[nginx.$path.$conns]:-0}" -v p="$path" -v c="$conns" \
      'BEGIN { printf "ratio pb-router/nginx %s c=%s: %.2f\n", p, c, (b > 0 ? a / b : 0) }'
  done
done
