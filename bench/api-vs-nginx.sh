#!/usr/bin/env bash
# API throughput: wrk against pb-router's /api/system (with credentials)
# next to wrk against nginx serving a static file of the same size, both on
# loopback, in one run. Runs inside a private network and mount namespace so
# the router's bridge and rules never reach the host.
# usage: bench/api-vs-nginx.sh [BUILD_DIR]   (as root; needs wrk, nginx)
set -euo pipefail
build=$(cd "${1:-$(dirname "$0")/../build}" && pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 1; }
if [ -z "${PB_BENCH_PRIVATE:-}" ]; then
  exec env PB_BENCH_PRIVATE=1 unshare --net --mount --pid --fork --mount-proc "$0" "$build"
fi
ip link set lo up
work=$(mktemp -d /tmp/pb-bench-api.XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null; nginx -p "$work/nginx" -c nginx.conf -s stop 2>/dev/null; rm -rf "$work"' EXIT

"$repo/scripts/make-dev-keys.sh" "$work/data" >/dev/null
PB_DATA_DIR="$work/data" PB_PASS=bench PB_PORT=17600 PB_SUBNET=172.18.99.0/24 \
  PB_BLOCKLIST_URL=http://127.0.0.1:9/x "$build/bin/pb-router" 2>"$work/router.log" &
for _ in $(seq 1 100); do curl -s -o /dev/null http://127.0.0.1:17600/ && break; sleep 0.1; done

mkdir -p "$work/nginx/html" "$work/nginx/logs"
curl -s -u admin:bench http://127.0.0.1:17600/api/system >"$work/nginx/html/system.json"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server { listen 127.0.0.1:17601; root $work/nginx/html; default_type application/json; }
}
CONF
# nginx's workers run unprivileged: they must be able to read the file.
chmod 755 "$work" "$work/nginx" "$work/nginx/html"
chmod 644 "$work/nginx/html/system.json"
nginx -p "$work/nginx" -c nginx.conf
for url in http://127.0.0.1:17600/api/system http://127.0.0.1:17601/system.json; do
  code=$(curl -s -o /dev/null -w '%{http_code}' -u admin:bench "$url")
  [ "$code" = 200 ] || { echo "$url answers $code, not 200" >&2; exit 1; }
done

auth=$(printf 'admin:bench' | base64)
# A run with failed answers measures error pages, not the work: refused.
run() {
  wrk -t2 -c32 -d10s -H "Authorization: Basic $auth" "$1" | tee /dev/stderr |
    awk '/Non-2xx/ { bad = 1 } /Requests\/sec/ { rate = $2 }
         END { if (bad) { print "failed answers during the run" > "/dev/stderr"; exit 1 } print rate }'
}
echo "== pb-router /api/system ($(wc -c <"$work/nginx/html/system.json") bytes)" >&2
ours=$(run http://127.0.0.1:17600/api/system)
echo "== nginx static file of the same size" >&2
theirs=$(run http://127.0.0.1:17601/system.json)
awk -v a="$ours" -v b="$theirs" \
  'BEGIN { printf "pb-router %.0f req/s, nginx %.0f req/s, ratio pb-router/nginx = %.2f\n", a, b, a / b }'
