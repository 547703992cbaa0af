#!/usr/bin/env bash
# API throughput: wrk against pb-router's /api/system (with credentials)
# next to wrk against nginx serving a static file of the same size, both on
# loopback, in one run. Runs inside a private network and mount namespace so
# the router's bridge and rules never reach the host.
# usage: bench/api-vs-nginx.sh [BUILD_DIR]   (as root; needs wrk, nginx)
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
need wrk nginx curl
need_root "the router needs it"
need_build bin/pb-router
run_privately --net --mount --pid --fork --mount-proc
make_workdir api
on_exit 'nginx -p "$work/nginx" -c nginx.conf -s stop 2>/dev/null'
start_router 17600 172.18.99.0/24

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
