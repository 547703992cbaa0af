#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A router restart with many running apps: the previous router is killed and
# leaves its apps running, the next one stops and starts every app before it
# answers. Measures the wall time from the start of pb-router until its panel
# answers, and the CPU time it and the programs it ran spent by then, for
# this build and, when given, a baseline build, taking turns (A B A B ...)
# on the same apps. Runs inside private mount, network and pid namespaces
# with a fresh /run, so the apps' namespaces, mounts and rules vanish with
# the run.
# usage: bench/restart.sh [BUILD_DIR [BASELINE_BUILD_DIR]]   (as root; needs curl)
#   PB_BENCH_APPS (default 100) apps, PB_BENCH_ROUNDS (default 2) turns each.
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
need curl
need_root "the router needs it"
need_build bin/pb-router rootfs
baseline=$(other_build)
apps=${PB_BENCH_APPS:-100}
rounds=${PB_BENCH_ROUNDS:-2}
run_apps_privately
make_workdir restart
# The apps' overlays stay mounted to the end: the scratch tree is a mount of
# its own, detached whole before it is removed.
mount -t tmpfs bench-work "$work"
on_exit 'kill -9 "$router_pid" 2>/dev/null; umount -R -l "$work"'
port=17604
url=http://127.0.0.1:$port

"$repo/scripts/make-dev-keys.sh" "$work/data" >/dev/null
ln -s "$build/rootfs" "$work/data/rootfs"

# launch BUILD: pb-router of BUILD in the background, its pid in $router_pid.
launch() {
  PB_DATA_DIR="$work/data" PB_PASS=bench PB_PORT=$port PB_SUBNET=172.18.96.0/24 \
    PB_BLOCKLIST_URL=http://127.0.0.1:9/x "$1/bin/pb-router" 2>>"$work/router.log" &
  router_pid=$!
}

# answered: waits up to ten minutes for the panel; false when the router ended.
# The port is polled by bash itself: a curl every 50 ms took a tenth of the
# CPU that the restart it measures competes for.
answered() {
  local _
  for _ in $(seq 1 12000); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      curl -s -o /dev/null "$url/" && return 0
    fi
    kill -0 "$router_pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# The router answers 200 whatever happens; only code 0 counts.
expect_ok() {
  local what=$1 answer
  shift
  answer=$(curl -s -u admin:bench "$@")
  case "$answer" in *'"code":0'*) ;; *) echo "$what: $answer" >&2; exit 1 ;; esac
}

running_apps() {
  curl -s -u admin:bench "$url/api/apps" | grep -o '"state":"running"' | wc -l
}

launch "$build"
answered || { cat "$work/router.log" >&2; exit 1; }
# Small apps that only wait, as most services do between requests.
for i in $(seq -w 1 "$apps"); do
  top="$work/src/app$i"
  mkdir -p "$top/scripts"
  printf '{"id":"app%s","name":"App %s","version":"1"}' "$i" "$i" >"$top/manifest.json"
  printf '#!/bin/sh\nexec sleep 100000\n' >"$top/scripts/start.sh"
  chmod 755 "$top/scripts/start.sh"
  tar -czf "$work/app$i.vpk" -C "$work/src" "app$i"
  expect_ok "install app$i" -F "pkg=@$work/app$i.vpk" "$url/api/install"
  expect_ok "start app$i" -X POST "$url/api/start?app=app$i"
done
[ "$(running_apps)" = "$apps" ] || { echo "not all $apps apps run" >&2; exit 1; }

ticks=$(getconf CLK_TCK)
# restart NAME BUILD: kills the running router (its apps keep running),
# starts BUILD's and prints NAME, the wall seconds until it answered and the
# CPU seconds of the router and its reaped children by then.
restart() {
  kill -9 "$router_pid"
  wait "$router_pid" 2>/dev/null || true
  local started ended cpu
  started=$(date +%s.%N)
  launch "$2"
  answered || { echo "$1: the router did not come up" >&2; tail "$work/router.log" >&2; exit 1; }
  ended=$(date +%s.%N)
  # utime, stime, cutime, cstime: fields 14 to 17 of the stat line.
  cpu=$(awk -v t="$ticks" '{ sub(/^.*\) /, ""); print ($12 + $13 + $14 + $15) / t }' \
    "/proc/$router_pid/stat")
  local up
  up=$(running_apps)
  [ "$up" = "$apps" ] || { echo "$1: only $up of $apps apps run after the restart" >&2; exit 1; }
  awk -v n="$1" -v a="$started" -v b="$ended" -v c="$cpu" \
    'BEGIN { printf "%s %.2f %.2f\n", n, b - a, c }' | tee -a "$work/times"
}

echo "== restart with $apps running apps, $rounds turns each (name, wall s, CPU s)" >&2
for _ in $(seq 1 "$rounds"); do
  restart this "$build"
  [ -z "$baseline" ] || restart baseline "$baseline"
done
awk '{ wall[$1] += $2; cpu[$1] += $3; n[$1]++ }
     END { for (k in n) printf "%s: mean wall %.2f s, mean CPU %.2f s over %d restarts\n",
                               k, wall[k] / n[k], cpu[k] / n[k], n[k]
           if (n["baseline"]) printf "wall ratio baseline/this = %.1f\n",
                                     (wall["baseline"] / n["baseline"]) / (wall["this"] / n["this"]) }' \
  "$work/times"
