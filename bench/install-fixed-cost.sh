#!/usr/bin/env bash
# The fixed cost of an install, nearly all of it the app's network set-up:
# a package of one small file through /api/install, every run a first
# install (the app is uninstalled before each). Given a second pb-router
# program as PEER (say, the build before a change), both are measured in the
# same run, one after the other, on the same package and data directory.
# Runs inside a private network and mount namespace.
# usage: bench/install-fixed-cost.sh [BUILD_DIR [PEER]]   (as root; needs hyperfine, curl)
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
need hyperfine curl
need_root "the router needs it"
need_build bin/pb-router
run_privately --net --mount --pid --fork --mount-proc
make_workdir install-fixed
peer=${bench_args[1]:-}

mkdir -p "$work/src/tiny"
printf '{"id":"tiny","name":"tiny","version":"1"}' >"$work/src/tiny/manifest.json"
tar -czf "$work/tiny.vpk" -C "$work/src" tiny

api="-s -u admin:bench http://127.0.0.1:17603/api"
# measure NAME PROGRAM: one router at a time, since both would own br-pb.
measure() {
  start_router 17603 172.18.97.0/24 "$2"
  # The install answers 200 whatever happens; only code 0 counts as done.
  hyperfine --warmup 3 --runs 30 --export-json "$work/$1.json" \
    --prepare "curl $api/uninstall?app=tiny -X POST >/dev/null" \
    -n "$1" "curl $api/install -F pkg=@$work/tiny.vpk | grep -q '\"code\":0,'"
  kill "$router_pid"
  wait "$router_pid" 2>/dev/null || true
}
measure this "$build/bin/pb-router"
[ -z "$peer" ] || measure peer "$peer"

/usr/bin/python3 - "$work" ${peer:+peer} <<'PY'
import json, sys
def mean(name):
    return json.load(open(f"{sys.argv[1]}/{name}.json"))["results"][0]["mean"] * 1000
this = mean("this")
line = f"install of a tiny package: this build {this:.1f} ms"
if len(sys.argv) > 2:
    peer = mean("peer")
    line += f", peer {peer:.1f} ms, ratio this/peer = {this / peer:.2f}"
print(line)
PY
