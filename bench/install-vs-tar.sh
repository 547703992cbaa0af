#!/usr/bin/env bash
# Installing a 100 MiB package of about 1 000 files through /api/install,
# next to `tar xzf` + `cp -a` of the same package, in one run (hyperfine).
# Runs inside a private network and mount namespace.
# usage: bench/install-vs-tar.sh [BUILD_DIR]   (as root; needs hyperfine, curl)
set -euo pipefail
build=$(cd "${1:-$(dirname "$0")/../build}" && pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 1; }
if [ -z "${PB_BENCH_PRIVATE:-}" ]; then
  exec env PB_BENCH_PRIVATE=1 unshare --net --mount --pid --fork --mount-proc "$0" "$build"
fi
ip link set lo up
work=$(mktemp -d /tmp/pb-bench-install.XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT

# 1 000 files of 100 KiB of random bytes (random, so gzip cannot shrink them).
mkdir -p "$work/src/bigapp/scripts" "$work/src/bigapp/app"
printf '{"id":"bigapp","name":"bigapp","version":"1"}' >"$work/src/bigapp/manifest.json"
printf '#!/bin/sh\n' >"$work/src/bigapp/scripts/start.sh"
for d in $(seq 0 9); do
  mkdir -p "$work/src/bigapp/app/d$d"
  for f in $(seq 0 99); do head -c 102400 /dev/urandom >"$work/src/bigapp/app/d$d/f$f"; done
done
tar -czf "$work/bigapp.vpk" -C "$work/src" bigapp
echo "package: $(du -h "$work/bigapp.vpk" | cut -f1), $(find "$work/src" -type f | wc -l) files" >&2

"$repo/scripts/make-dev-keys.sh" "$work/data" >/dev/null
PB_DATA_DIR="$work/data" PB_PASS=bench PB_PORT=17602 PB_SUBNET=172.18.98.0/24 \
  PB_BLOCKLIST_URL=http://127.0.0.1:9/x "$build/bin/pb-router" 2>"$work/router.log" &
for _ in $(seq 1 100); do curl -s -o /dev/null http://127.0.0.1:17602/ && break; sleep 0.1; done

# The install answers 200 whatever happens; only code 0 counts as done.
hyperfine --warmup 1 --runs 5 --export-json "$work/result.json" \
  -n pb-router "curl -sf -u admin:bench -F pkg=@$work/bigapp.vpk http://127.0.0.1:17602/api/install | grep -q '\"code\":0,'" \
  -n tar+cp "rm -rf $work/x $work/y && mkdir $work/x && tar xzf $work/bigapp.vpk -C $work/x && cp -a $work/x/bigapp $work/y"

/usr/bin/python3 - "$work/result.json" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
print(f"pb-router {r['pb-router']:.2f} s, tar+cp {r['tar+cp']:.2f} s, "
      f"ratio pb-router/(tar+cp) = {r['pb-router'] / r['tar+cp']:.2f}")
PY
