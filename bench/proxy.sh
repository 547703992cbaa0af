#!/usr/bin/env bash
# The app web proxy: wrk against an app's page through the router, with the
# panel's credentials as a script sends them, next to wrk against the app
# itself at its address on the app network, taking turns in one run. Through
# the router means the app's own port when the build gives it one (the
# shared app port redirects there), else the shared port's /web/<id>/ path,
# so an older build compares too: with OTHER_BUILD its proxy takes its turn
# as well (the router is switched each turn; the app restarts with it). The
# app, in its sandbox, is a small kept-alive server of our own answering a
# 4 KiB page (bench/page-server.c, built static here), so the proxy is what
# is measured. Runs inside private mount, network and pid namespaces with a
# fresh /run.
# usage: bench/proxy.sh [BUILD_DIR [OTHER_BUILD]]   (as root; needs wrk, curl, cc)
#   PB_BENCH_RUNS (default 3) turns of 5 s each; PB_BENCH_CONNECTIONS (default 16).
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
need wrk curl pgrep cc
need_root "the router needs it"
need_build bin/pb-router rootfs
other=$(other_build)
connections=${PB_BENCH_CONNECTIONS:-16}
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
printf '#!/bin/sh\nexec "$(dirname "$0")/../tools/page-server" 8080 4096 %s\n' "$(nproc)" \
  >"$top/scripts/start.sh"
chmod 755 "$top/scripts/start.sh"
tar -czf "$work/pagebench.vpk" -C "$work/src" pagebench
for call in "-F pkg=@$work/pagebench.vpk http://127.0.0.1:$port/api/install" \
  "-X POST http://127.0.0.1:$port/api/start?app=pagebench"; do
  # shellcheck disable=SC2086 # options and URL
  answer=$(curl -s -u admin:bench $call)
  case "$answer" in *'"code":0'*) ;; *) echo "$call: $answer" >&2; exit 1 ;; esac
done
ip=$(curl -s -u admin:bench "http://127.0.0.1:$port/api/apps" | grep -o '"ip":"[0-9.]*"' | cut -d'"' -f4)
page=$(head -c 4096 /dev/zero | tr '\0' x)
direct="http://$ip:8080/page"
shared="http://127.0.0.1:$((port + 1))/web/pagebench/page"

# app_ready: waits until the app answers directly and through the running
# router; sets $through (the URL through the router) and $app_pid.
app_ready() {
  local _ own
  for _ in $(seq 1 600); do
    own=$(curl -s -o /dev/null -w '%{redirect_url}' -u admin:bench "$shared" || true)
    through=${own:-$shared}
    if [ "$(curl -s "$direct")" = "$page" ] &&
      [ "$(curl -s -u admin:bench "$through")" = "$page" ]; then
      app_pid=$(pgrep -d ' ' -f 'page-server 8080')
      return 0
    fi
    sleep 0.1
  done
  echo "the app does not answer through the router ($through) and directly ($direct)" >&2
  exit 1
}
app_ready
echo "== $((${#page} / 1024)) KiB through $through next to $direct," \
  "$connections connections" >&2

this="use_router $port $subnet $build/bin/pb-router; app_ready"
measure_add proxy "wrk_rate $connections 5 \$through" "$this" '$router_pid $app_pid'
measure_add direct "wrk_rate $connections 5 $direct" "" '$app_pid'
[ -z "$other" ] || measure_add "other proxy" "wrk_rate $connections 5 \$through" \
  "use_router $port $subnet $other/bin/pb-router; app_ready" '$router_pid $app_pid'
measure_run "${PB_BENCH_RUNS:-3}"
echo "(figure: requests per second; CPU over the 5 s of a turn, the app's included)"
awk -v p="$(measure_mean proxy figure)" -v d="$(measure_mean direct figure)" \
  -v o="$(measure_mean "other proxy" figure)" \
  'BEGIN { printf "proxy %.0f req/s, direct %.0f req/s: proxy/direct = %.3f", p, d, p / d
           if (o > 0) printf "; other proxy %.0f req/s: proxy/other = %.2f", o, p / o
           printf "\n" }'
