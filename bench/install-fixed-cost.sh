#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The fixed cost of an install, nearly all of it the app's network set-up:
# a package of one small file through /api/install, every run a first
# install (the app is uninstalled before each); wall time and CPU time (the
# router's included). Given a second pb-router program as PEER (say, the
# build before a change), both take turns on the same package and data
# directory, one router at a time (both would own br-pb), restarted between
# turns. Runs inside a private network and mount namespace.
# usage: bench/install-fixed-cost.sh [BUILD_DIR [PEER]]   (as root; needs curl)
#   PB_BENCH_RUNS (default 20) turns each.
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
need curl
need_root "the router needs it"
need_build bin/pb-router
run_privately --net --mount --pid --fork --mount-proc
make_workdir install-fixed
peer=${bench_args[1]:-}

mkdir -p "$work/src/tiny"
printf '{"id":"tiny","name":"tiny","version":"1"}' >"$work/src/tiny/manifest.json"
tar -czf "$work/tiny.vpk" -C "$work/src" tiny

api="-s -u admin:bench http://127.0.0.1:17603/api"
# add NAME PROGRAM: installs through PROGRAM's router, started when its turn comes.
add() {
  # The install answers 200 whatever happens; only code 0 counts as done.
  measure_add "$1" "curl $api/install -F pkg=@$work/tiny.vpk | grep -q '\"code\":0,'" \
    "use_router 17603 172.18.97.0/24 $2; curl $api/uninstall?app=tiny -X POST" '$router_pid'
}
add this "$build/bin/pb-router"
[ -z "$peer" ] || add peer "$peer"
measure_run "${PB_BENCH_RUNS:-20}" 2
[ -z "$peer" ] || measure_ratio this peer
