#!/usr/bin/env bash
# Installing a 100 MiB package of about 1 000 files through /api/install,
# next to `tar xzf` + `cp -a` of the same package, in one run (hyperfine).
# Runs inside a private network and mount namespace.
# usage: bench/install-vs-tar.sh [BUILD_DIR]   (as root; needs hyperfine, curl)
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
need hyperfine curl
need_root "the router needs it"
need_build bin/pb-router
run_privately --net --mount --pid --fork --mount-proc
make_workdir install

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

start_router 17602 172.18.98.0/24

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
