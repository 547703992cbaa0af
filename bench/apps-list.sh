#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The app list the panel polls: wrk on one connection against GET /api/apps
# with 100 installed apps, next to GET /api/system (the cheapest answer) on
# the same router, taking turns. Given a second pb-router program as PEER
# (say, the build before a change), its list rate is measured in the same
# turns on the same data directory, one router at a time (restarted between
# turns). CPU time is wrk's and the router's.
# Runs inside a private network, mount and pid namespace.
# usage: bench/apps-list.sh [BUILD_DIR [PEER]]   (as root; needs wrk, curl)
#   PB_BENCH_RUNS (default 3) turns of 5 s each.
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
need wrk curl
need_root "the router needs it"
need_build bin/pb-router
run_privately --net --mount --pid --fork --mount-proc
make_workdir apps-list
peer=${bench_args[1]:-}
apps=100
this="use_router 17603 172.18.97.0/24 $build/bin/pb-router"

$this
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

measure_add "this /api/apps" "wrk_rate 1 5 http://127.0.0.1:17603/api/apps" "$this" '$router_pid'
measure_add "this /api/system" "wrk_rate 1 5 http://127.0.0.1:17603/api/system" "$this" \
  '$router_pid'
[ -z "$peer" ] || measure_add "peer /api/apps" "wrk_rate 1 5 http://127.0.0.1:17603/api/apps" \
  "use_router 17603 172.18.97.0/24 $peer" '$router_pid'
measure_run "${PB_BENCH_RUNS:-3}" 1
echo "(figure: requests per second; CPU over the 5 s of a turn)"
[ -z "$peer" ] || awk -v a="$(measure_mean "this /api/apps" figure)" \
  -v b="$(measure_mean "peer /api/apps" figure)" \
  'BEGIN { printf "/api/apps rate ratio this/peer = %.2f\n", a / b }'
