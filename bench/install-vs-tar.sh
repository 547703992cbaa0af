#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installing a 100 MiB package of about 1 000 files through /api/install,
# next to `tar xzf` + `cp -a` of the same package, taking turns in one run;
# wall and CPU time (the router's included). PB_BENCH_RUNS turns (default 5).
# Runs inside a private network and mount namespace.
# usage: bench/install-vs-tar.sh [BUILD_DIR]   (as root; needs curl)
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
need curl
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

# Every run is a first install into an empty place, as tar+cp's is; what
# the previous run left to write back is written before the next starts.
api="-s -u admin:bench http://127.0.0.1:17602/api"
# The install answers 200 whatever happens; only code 0 counts as done.
measure_add pb-router "curl $api/install -F pkg=@$work/bigapp.vpk | grep -q '\"code\":0,'" \
  "curl $api/uninstall?app=bigapp -X POST; sync" "$router_pid"
measure_add tar+cp "tar xzf $work/bigapp.vpk -C $work/x && cp -a $work/x/bigapp $work/y" \
  "rm -rf $work/x $work/y && mkdir $work/x && sync"
measure_run "${PB_BENCH_RUNS:-5}"
measure_ratio pb-router tar+cp
