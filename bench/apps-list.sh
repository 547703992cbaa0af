#!/usr/bin/env bash
# The app list the panel polls: wrk on one connection against GET /api/apps
# with 100 installed apps, next to GET /api/system (the cheapest answer) on
# the same router. Given a second pb-router program as PEER (say, the build
# before a change), it is measured on the same data directory, one router at
# a time, and its list rate is compared with this build's.
# Runs inside a private network, mount and pid namespace.
# usage: bench/apps-list.sh [BUILD_DIR [PEER]]   (as root; needs wrk, curl)
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
need wrk curl
need_root "the router needs it"
need_build bin/pb-router
run_privately --net --mount --pid --fork --mount-proc
make_workdir apps-list
peer=${bench_args[1]:-}
apps=100

auth=$(printf 'admin:bench' | base64)
# rate PATH: requests per second on one connection; failed answers void the run.
rate() {
  wrk -t1 -c1 -d10s -H "Authorization: Basic $auth" "http://127.0.0.1:17603$1" |
    awk '/Non-2xx|Socket errors/ { bad = 1 } /Requests\/sec/ { rate = $2 }
         END { if (bad) { print "failed answers during the run" > "/dev/stderr"; exit 1 } print rate }'
}
stop_router() {
  kill "$router_pid"
  wait "$router_pid" 2>/dev/null || true
}

start_router 17603 172.18.97.0/24
for i in $(seq -w 1 "$apps"); do
  mkdir -p "$work/src/app$i"
  printf '{"id":"app%s","name":"App %s","version":"1","permissions":["shell"]}' \
    "$i" "$i" >"$work/src/app$i/manifest.json"
  tar -czf "$work/app$i.vpk" -C "$work/src" "app$i"
  curl -s -u admin:bench -F "pkg=@$work/app$i.vpk" http://127.0.0.1:17603/api/install |
    grep -q '"code":0,' || { echo "install app$i failed" >&2; exit 1; }
done
echo "== /api/apps: $(curl -s -u admin:bench -D - -o /dev/null http://127.0.0.1:17603/api/apps |
  grep -ci '^content-length') Content-Length header(s), $apps apps" >&2
this_list=$(rate /api/apps)
this_system=$(rate /api/system)
stop_router
line="this build: /api/apps $this_list req/s, /api/system $this_system req/s"
if [ -n "$peer" ]; then
  start_router 17603 172.18.97.0/24 "$peer"
  peer_list=$(rate /api/apps)
  stop_router
  line+=$(awk -v a="$this_list" -v b="$peer_list" \
    'BEGIN { printf "; peer /api/apps %.0f req/s, ratio this/peer = %.2f", b, a / b }')
fi
echo "$line"
