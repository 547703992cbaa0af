#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# API throughput: wrk against pb-router's /api/system (with credentials)
# next to wrk against nginx serving a static file of the same size, both on
# loopback, taking turns in one run; nginx has one worker per core. Runs inside a private network and mount namespace so
# the router's bridge and rules never reach the host.
# usage: bench/api-vs-nginx.sh [BUILD_DIR]   (as root; needs wrk, nginx)
#   PB_BENCH_RUNS (default 3) turns of 5 s each.
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
need wrk nginx curl
need_root "the router needs it"
need_build bin/pb-router
run_privately --net --mount --pid --fork --mount-proc
make_workdir api
start_router 17600 172.18.99.0/24

mkdir -p "$work/nginx/html"
curl -s -u admin:bench http://127.0.0.1:17600/api/system >"$work/nginx/html/system.json"
# The router's app pages take the port after its own.
start_nginx 1024 "server { listen 127.0.0.1:17610; root $work/nginx/html; default_type application/json; }"
for url in http://127.0.0.1:17600/api/system http://127.0.0.1:17610/system.json; do
  code=$(curl -s -o /dev/null -w '%{http_code}' -u admin:bench "$url")
  [ "$code" = 200 ] || { echo "$url answers $code, not 200" >&2; exit 1; }
done

# Short runs taking turns; CPU time is wrk's and the server's (nginx's
# workers are its master's children, counted while they run).
echo "== pb-router /api/system next to nginx's static file of the same size" \
  "($(wc -c <"$work/nginx/html/system.json") bytes), $(nproc) nginx workers" >&2
measure_add pb-router "wrk_rate 32 5 http://127.0.0.1:17600/api/system" "" '$router_pid'
measure_add nginx "wrk_rate 32 5 http://127.0.0.1:17610/system.json" "" "$nginx_pids"
measure_run "${PB_BENCH_RUNS:-3}"
echo "(figure: requests per second; CPU over the 5 s of a turn)"
awk -v a="$(measure_mean pb-router figure)" -v b="$(measure_mean nginx figure)" \
  'BEGIN { printf "pb-router %.0f req/s, nginx %.0f req/s, ratio pb-router/nginx = %.2f\n", a, b, a / b }'
# CPU per request: the server's alone, and with wrk's (the same work for both).
per_request() {
  awk -v c="$(measure_mean "$1" "$2")" -v r="$(measure_mean "$1" figure)" 'BEGIN { printf "%.1f", c / (r * 5) * 1e6 }'
}
for column in server cpu; do
  awk -v what="$column" -v a="$(per_request pb-router "$column")" -v b="$(per_request nginx "$column")" \
    'BEGIN { printf "CPU per request (%s): pb-router %.1f µs, nginx %.1f µs, ratio %.2f\n",
             what == "server" ? "server alone" : "server and wrk", a, b, a / b }'
done
