#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The app web proxy: wrk through an app's own page port with a session, the
# way a browser gets there (the panel hands it over with a ticket, the ticket
# sets the session cookie), next to wrk against the app itself at its address
# on the app network, taking turns in one run. Two loads: a 1 MiB file (MB/s)
# and a 4 KiB page (requests per second). The router's own CPU time per page
# request is set beside its CPU time per /api/system request of the same run,
# and the most threads it had during its timed turns is counted.
# nginx as a reverse proxy in front of the same app, its connections to the
# app kept alive, takes turns too: what a proxy of its own costs here.
# With OTHER_BUILD that build's router takes its turns as well (the router is
# switched each turn; the app restarts with it). The app, in its sandbox, is a
# small kept-alive server of our own (bench/page-server.c, built static here),
# so the proxy is what is measured. Runs inside private mount, network and pid
# namespaces with a fresh /run.
# usage: bench/proxy.sh [BUILD_DIR [OTHER_BUILD]]   (as root; needs wrk, curl, cc, nginx)
#   PB_BENCH_RUNS (default 3) turns of 5 s each; PB_BENCH_CONNECTIONS (default 16).
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
need wrk curl pgrep cc nginx
need_root "the router needs it"
need_build bin/pb-router rootfs
other=$(other_build)
connections=${PB_BENCH_CONNECTIONS:-16}
seconds=5
page_bytes=4096
file_bytes=1048576
run_apps_privately
make_workdir proxy
mkdir -p "$work/data"
ln -s "$build/rootfs" "$work/data/rootfs"
port=17603
subnet=172.18.95.0/24
use_router $port $subnet "$build/bin/pb-router"

top="$work/src/pagebench"
mkdir -p "$top/scripts" "$top/tools"
cc -O2 -static -Wall -Wextra -Werror -o "$top/tools/page-server" "$repo/bench/page-server.c"
printf '{"id":"pagebench","name":"Proxy bench","version":"1","permissions":["shell"],%s}' \
  '"ports":[{"name":"web","default":8080,"protocol":"tcp"}]' >"$top/manifest.json"
printf '#!/bin/sh\nexec "$(dirname "$0")/../tools/page-server" 8080 %s %s %s\n' \
  $page_bytes $file_bytes "$(nproc)" >"$top/scripts/start.sh"
chmod 755 "$top/scripts/start.sh"
tar -czf "$work/pagebench.vpk" -C "$work/src" pagebench
for call in "-F pkg=@$work/pagebench.vpk http://127.0.0.1:$port/api/install" \
  "-X POST http://127.0.0.1:$port/api/start?app=pagebench"; do
  # shellcheck disable=SC2086 # options and URL
  answer=$(curl -s -u admin:bench $call)
  case "$answer" in *'"code":0'*) ;; *) echo "$call: $answer" >&2; exit 1 ;; esac
done
ip=$(curl -s -u admin:bench "http://127.0.0.1:$port/api/apps" | grep -o '"ip":"[0-9.]*"' | cut -d'"' -f4)
page=$(head -c $page_bytes /dev/zero | tr '\0' x)
direct="http://$ip:8080"

# log_in: a browser's way to the app's page port: the panel's hand-over to
# a one-use ticket, whose redemption sets the session cookie. Sets $origin
# (the port's origin) and $cookie; empty when the running router does not
# hand over yet.
log_in() {
  local ticket
  origin='' cookie=''
  ticket=$(curl -s -o /dev/null -w '%{redirect_url}' -u admin:bench -H 'Accept: text/html' \
    "http://127.0.0.1:$port/web/pagebench/page" || true)
  case "$ticket" in */.pb/ticket\?ticket=*) ;; *) return 0 ;; esac
  cookie=$({ curl -s -o /dev/null -D - "$ticket" || true; } | tr -d '\r' |
    sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\).*/\1/p')
  origin=${ticket%%/.pb/*}
}

# app_ready: waits until the app answers directly and, with a session,
# through the running router; sets $origin, $cookie and $app_pid.
app_ready() {
  local _
  for _ in $(seq 1 600); do
    log_in
    if [ -n "$cookie" ] && [ "$(curl -s "$direct/page" || true)" = "$page" ] &&
      [ "$(curl -s -H "Cookie: $cookie" "$origin/page" || true)" = "$page" ]; then
      app_pid=$(pgrep -d ' ' -f 'page-server 8080')
      return 0
    fi
    sleep 0.1
  done
  echo "the app does not answer through the router with a session ($origin, $cookie)" \
    "and directly ($direct)" >&2
  exit 1
}

# wrk_with HEADER URL: requests per second of wrk with HEADER (two threads,
# one when there is a single connection); failed answers or socket errors
# fail the run.
wrk_with() {
  local threads=2
  [ "$connections" -gt 1 ] || threads=1
  wrk -t"$threads" -c"$connections" -d"${seconds}s" -H "$1" "$2" |
    awk '/Non-2xx|Socket errors/ { bad = 1 } /Requests\/sec/ { rate = $2 }
         END { if (bad) { print "failed answers during the run" > "/dev/stderr"; exit 1 } print rate }'
}

# file_rate HEADER URL: wrk_with on the 1 MiB file, in MB/s (10^6 bytes).
file_rate() {
  local rate
  rate=$(wrk_with "$1" "$2") || return 1
  awk -v r="$rate" -v b=$file_bytes 'BEGIN { printf "%.1f\n", r * b / 1e6 }'
}

# server_cost NAME PIDS HEADER URL: wrk_with, passing its rate on, and the
# CPU time per request that the processes PIDS (the proxy's) spent in the run
# added to the run's record as a turn of its own ("NAME cost": CPU time, µs
# per request as its figure), so the untimed first turn drops it alike.
server_cost() {
  local before after rate
  # shellcheck disable=SC2086 # a list
  before=$(process_cpu $2)
  rate=$(wrk_with "$3" "$4")
  # shellcheck disable=SC2086
  after=$(process_cpu $2)
  awk -v n="$1 cost" -v s=$seconds -v a="$before" -v b="$after" -v r="$rate" \
    'BEGIN { printf "%s\t%.4f\t%.3f\t%.1f\n", n, s, b - a, (b - a) * 1e6 / (r * s) }' \
    >>"$work/measure.tsv"
  echo "$rate"
}

app_ready
start_nginx 1024 "  upstream app { server $ip:8080; keepalive 64; }
  server {
    listen 127.0.0.1:17620;
    location / {
      proxy_pass http://app;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_buffering off;
      proxy_buffer_size 64k;
      proxy_buffers 4 64k;
    }
  }"
nginx_proxy=http://127.0.0.1:17620
[ "$(curl -s "$nginx_proxy/page")" = "$page" ] || { echo "nginx does not proxy the app" >&2; exit 1; }
credentials="Authorization: Basic $(printf admin:bench | base64)"
api="http://127.0.0.1:$port/api/system"
echo "== through $origin with a session next to $direct, $connections connections:" \
  "a $((file_bytes / 1048576)) MiB file, a $((page_bytes / 1024)) KiB page; $api beside" >&2

# add_router_turns LABEL PROGRAM: the turns through one router program, its
# threads counted meanwhile.
add_router_turns() {
  local prepare="use_router $port $subnet $2; app_ready" counted="threads_during '$1' \$router_pid"
  measure_add "$1 file" "$counted file_rate \"Cookie: \$cookie\" \$origin/file" \
    "$prepare" '$router_pid $app_pid'
  measure_add "$1 page" "$counted server_cost '$1 page' \$router_pid \"Cookie: \$cookie\" \$origin/page" \
    "$prepare" '$router_pid $app_pid'
  measure_add "$1 api" "$counted server_cost '$1 api' \$router_pid \"\$credentials\" $api" \
    "$prepare" '$router_pid'
}
add_router_turns proxy "$build/bin/pb-router"
measure_add "direct file" "file_rate 'Accept: */*' $direct/file" "" '$app_pid'
measure_add "direct page" "wrk_with 'Accept: */*' $direct/page" "" '$app_pid'
measure_add "nginx file" "file_rate 'Accept: */*' $nginx_proxy/file" "" \
  "$nginx_pids \$app_pid"
measure_add "nginx page" "server_cost 'nginx page' \"$nginx_pids\" 'Accept: */*' $nginx_proxy/page" \
  "" "$nginx_pids \$app_pid"
[ -z "$other" ] || add_router_turns other "$other/bin/pb-router"
measure_run "${PB_BENCH_RUNS:-3}"
echo "(figure: MB/s for a file, requests per second for a page and the API, the proxy's CPU µs"
echo " per request for the 'cost' lines, the router's most threads during a turn for the 'threads'"
echo " lines; CPU over the $seconds s of a turn: wrk's, the proxy's and the app's)"

# report LABEL: the ratios of one router program's turns.
report() {
  awk -v l="$1" -v f="$(measure_mean "$1 file" figure)" -v df="$(measure_mean "direct file" figure)" \
    -v p="$(measure_mean "$1 page" figure)" -v dp="$(measure_mean "direct page" figure)" \
    -v pc="$(measure_mean "$1 page cost" figure)" -v ac="$(measure_mean "$1 api cost" figure)" \
    -v t="$(measure_peak "$1 threads")" \
    'BEGIN { printf "%s: file %.0f MB/s (direct %.0f), ratio %.2f; page %.0f req/s (direct %.0f), ratio %.2f;", l, f, df, f / df, p, dp, p / dp
             printf " router CPU per page %.0f µs, per /api/system %.0f µs, ratio %.1f;", pc, ac, pc / ac
             printf " at most %s router threads during the timed turns\n", t }'
}
report proxy
[ -z "$other" ] || report other
awk -v f="$(measure_mean "nginx file" figure)" -v df="$(measure_mean "direct file" figure)" \
  -v p="$(measure_mean "nginx page" figure)" -v dp="$(measure_mean "direct page" figure)" \
  -v c="$(measure_mean "nginx page cost" figure)" \
  'BEGIN { printf "nginx as proxy: file %.0f MB/s, ratio %.2f; page %.0f req/s, ratio %.2f;", f, f / df, p, p / dp
           printf " its CPU per page %.0f µs\n", c }'
