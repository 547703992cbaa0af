#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The panel page with 50 running apps: wrk against GET / next to wrk against
# GET /api/apps (the same records as JSON, no option reads, no namespace
# queries) on the same router, taking turns in one run. Runs inside private mount, network
# and pid namespaces with a fresh /run, so the apps' namespaces, mounts and
# rules vanish with the run.
# usage: bench/panel-render.sh [BUILD_DIR]   (as root; needs wrk, curl)
#   PB_BENCH_RUNS (default 3) turns of 5 s each; wall and CPU time.
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
need wrk curl
need_root "the router needs it"
need_build bin/pb-router rootfs
apps=50
run_apps_privately
make_workdir panel
mkdir -p "$work/data"
ln -s "$build/rootfs" "$work/data/rootfs"
start_router 17603 172.18.97.0/24

# The router answers 200 whatever happens; only code 0 counts.
expect_ok() {
  local what=$1 answer
  shift
  answer=$(curl -s -u admin:bench "$@")
  case "$answer" in *'"code":0'*) ;; *) echo "$what: $answer" >&2; exit 1 ;; esac
}
# Small apps that only wait, each with a web port option the page reads.
for i in $(seq -w 1 "$apps"); do
  top="$work/src/app$i"
  mkdir -p "$top/scripts" "$top/app"
  printf '{"id":"app%s","name":"App %s","version":"1","permissions":["shell","port-bind"]}' \
    "$i" "$i" >"$top/manifest.json"
  printf '#!/bin/sh\nexec sleep 100000\n' >"$top/scripts/start.sh"
  chmod 755 "$top/scripts/start.sh"
  printf '[{"attrname":"PORT","type":"integer","default":8080}]' >"$top/app/option.json"
  tar -czf "$work/app$i.vpk" -C "$work/src" "app$i"
  expect_ok "install app$i" -F "pkg=@$work/app$i.vpk" http://127.0.0.1:17603/api/install
  expect_ok "start app$i" -X POST "http://127.0.0.1:17603/api/start?app=app$i"
done
running=$(curl -s -u admin:bench http://127.0.0.1:17603/api/apps | grep -o '"state":"running"' | wc -l)
[ "$running" = "$apps" ] || { echo "only $running of $apps apps run" >&2; exit 1; }

echo "== GET / ($(curl -s -u admin:bench http://127.0.0.1:17603/ | wc -c) bytes, $apps running apps)" \
  "next to GET /api/apps ($(curl -s -u admin:bench http://127.0.0.1:17603/api/apps | wc -c) bytes)" >&2
measure_add page "wrk_rate 4 5 http://127.0.0.1:17603/" "" '$router_pid'
measure_add list "wrk_rate 4 5 http://127.0.0.1:17603/api/apps" "" '$router_pid'
measure_run "${PB_BENCH_RUNS:-3}"
echo "(figure: requests per second; CPU over the 5 s of a turn)"
awk -v a="$(measure_mean page figure)" -v b="$(measure_mean list figure)" \
  'BEGIN { printf "GET / %.0f req/s, GET /api/apps %.0f req/s, time ratio page/list = %.2f\n", a, b, b / a }'
