#!/usr/bin/env bash
# The panel page with 50 running apps: wrk against GET / next to wrk against
# GET /api/apps (the same records as JSON, no option reads, no namespace
# queries) on the same router, in one run. Runs inside private mount, network
# and pid namespaces with a fresh /run, so the apps' namespaces, mounts and
# rules vanish with the run.
# usage: bench/panel-render.sh [BUILD_DIR]   (as root; needs wrk, curl)
set -euo pipefail
build=$(cd "${1:-$(dirname "$0")/../build}" && pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)
apps=50
for tool in wrk curl; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 1; }
[ -d "$build/rootfs" ] || { echo "no rootfs in $build: build it first" >&2; exit 1; }
if [ -z "${PB_BENCH_PRIVATE:-}" ]; then
  exec env PB_BENCH_PRIVATE=1 unshare --net --mount --pid --fork --mount-proc "$0" "$build"
fi
mount --make-rprivate /
mount -t tmpfs bench-run /run
mkdir -p /run/netns
ip link set lo up
work=$(mktemp -d /tmp/pb-bench-panel.XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null; umount -R -l "$work" 2>/dev/null; rm -rf "$work"' EXIT

"$repo/scripts/make-dev-keys.sh" "$work/data" >/dev/null
ln -s "$build/rootfs" "$work/data/rootfs"
PB_DATA_DIR="$work/data" PB_PASS=bench PB_PORT=17603 PB_SUBNET=172.18.97.0/24 \
  PB_BLOCKLIST_URL=http://127.0.0.1:9/x "$build/bin/pb-router" 2>"$work/router.log" &
for _ in $(seq 1 100); do curl -s -o /dev/null http://127.0.0.1:17603/ && break; sleep 0.1; done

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

auth=$(printf 'admin:bench' | base64)
# A run with failed answers measures error pages, not the work: refused.
run() {
  wrk -t1 -c4 -d10s -H "Authorization: Basic $auth" "$1" | tee /dev/stderr |
    awk '/Non-2xx/ { bad = 1 } /Requests\/sec/ { rate = $2 }
         END { if (bad) { print "failed answers during the run" > "/dev/stderr"; exit 1 } print rate }'
}
echo "== GET / ($(curl -s -u admin:bench http://127.0.0.1:17603/ | wc -c) bytes, $apps running apps)" >&2
page=$(run http://127.0.0.1:17603/)
echo "== GET /api/apps ($(curl -s -u admin:bench http://127.0.0.1:17603/api/apps | wc -c) bytes)" >&2
list=$(run http://127.0.0.1:17603/api/apps)
awk -v a="$page" -v b="$list" \
  'BEGIN { printf "GET / %.0f req/s, GET /api/apps %.0f req/s, time ratio page/list = %.2f\n", a, b, b / a }'
