# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# The common start of every benchmark, sourced first thing:
#   . "$(dirname "$0")/lib.sh"
# It stops the script at the first failing command and sets $repo (the
# checkout). The functions below set $build and $work and start the router.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
# Sourced without arguments, so these are the benchmark's own.
bench_args=("$@")
bench_cleanup=()

# need TOOL...: stops the run when a program is missing.
need() {
  local tool
  for tool; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
  done
}

# need_root WHY: stops the run unless it runs as root.
need_root() {
  [ "$(id -u)" = 0 ] || { echo "run as root ($1)" >&2; exit 1; }
}

# need_build FILE...: sets $build to the build directory (the benchmark's
# first argument, by default build/ of the checkout) and stops the run when
# one of the FILEs (relative to it) was not built.
need_build() {
  build=$(cd "${bench_args[0]:-$repo/build}" && pwd)
  local file
  for file; do
    [ -e "$build/$file" ] || { echo "no $file in $build: build it first" >&2; exit 1; }
  done
}

# other_build: prints the benchmark's second argument, the build of another
# router to compare with, as an absolute path ("" when none is given); fails
# when it holds no bin/pb-router.
other_build() {
  local dir=${bench_args[1]:-}
  [ -n "$dir" ] || return 0
  dir=$(cd "$dir" && pwd)
  [ -e "$dir/bin/pb-router" ] || { echo "no bin/pb-router in $dir" >&2; return 1; }
  echo "$dir"
}

# run_privately UNSHARE-OPTION...: runs the rest of the benchmark once more
# inside new namespaces, so binds, links and rules left by a run that is cut
# short vanish with them instead of staying on the host.
run_privately() {
  if [ -z "${PB_BENCH_PRIVATE:-}" ]; then
    exec env PB_BENCH_PRIVATE=1 unshare "$@" "$0" "${bench_args[@]}"
  fi
  if [[ " $* " == *" --net "* ]]; then
    ip link set lo up
  fi
}

# run_apps_privately: run_privately in the namespaces a router with running
# apps needs (mount, network, pid), with a fresh /run for the names of the
# apps' network namespaces.
run_apps_privately() {
  run_privately --net --mount --pid --fork --mount-proc
  mount --make-rprivate /
  mount -t tmpfs bench-run /run
  mkdir -p /run/netns
}

# make_workdir NAME: sets $work to a fresh scratch directory. On exit, the
# commands given to on_exit run, background jobs are stopped, $work goes.
make_workdir() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/pb-bench-$1.XXXXXX")
  trap bench_exit EXIT
}

on_exit() {
  bench_cleanup+=("$1")
}

bench_exit() {
  local command
  for command in "${bench_cleanup[@]}"; do
    eval "$command" || true
  done
  # shellcheck disable=SC2046 # one pid per word
  kill $(jobs -p) 2>/dev/null || true
  # What the run mounted below $work (the apps' roots) is let go first, or
  # the removal stops at the first mount point.
  findmnt -rn -o TARGET | grep "^$work/" | sort -r | xargs -r umount -l 2>/dev/null || true
  rm -rf "$work"
}

# start_router PORT SUBNET [PROGRAM]: pb-router from $build (or PROGRAM) on
# 127.0.0.1:PORT, user admin, password "bench", development keys and data in
# $work/data, its log in $work/router.log, its pid in $router_pid; returns
# once it answers.
start_router() {
  "$repo/scripts/make-dev-keys.sh" "$work/data" >/dev/null
  PB_DATA_DIR="$work/data" PB_PASS=bench PB_PORT="$1" PB_SUBNET="$2" \
    PB_BLOCKLIST_URL=http://127.0.0.1:9/x "${3:-$build/bin/pb-router}" 2>>"$work/router.log" &
  router_pid=$!
  local _
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return
    sleep 0.1
  done
  echo "pb-router does not answer on port $1:" >&2
  cat "$work/router.log" >&2
  exit 1
}

# start_nginx CONNECTIONS SERVER: nginx from $work/nginx, one worker per core
# with CONNECTIONS each, SERVER (one or more server or upstream blocks) in its
# http block, stopped on exit. Files it is to serve go in $work/nginx/html
# first: they are made readable for its unprivileged workers here. Sets
# $nginx_pids, its master and workers, for measure_add.
start_nginx() {
  mkdir -p "$work/nginx/html" "$work/nginx/logs"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $(nproc);
worker_rlimit_nofile 65536;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections $1; }
http {
  access_log off;
$2
}
CONF
  chmod 755 "$work" "$work/nginx" "$work/nginx/html"
  chmod -R a+r "$work/nginx/html"
  on_exit 'nginx -p "$work/nginx" -c nginx.conf -s stop 2>/dev/null'
  nginx -p "$work/nginx" -c nginx.conf
  # shellcheck disable=SC2016,SC2034 # evaluated by measure_once; read by the benchmark
  nginx_pids='$(cat $work/nginx/nginx.pid) $(pgrep -d " " -P "$(cat $work/nginx/nginx.pid)")'
}

# use_router PORT SUBNET PROGRAM: makes PROGRAM the running router, as
# start_router does, stopping the one that runs unless it is PROGRAM's; for
# comparing two router programs on one data directory, turn by turn.
use_router() {
  [ "${router_program:-}" != "$3" ] || return 0
  if [ -n "${router_pid:-}" ]; then
    kill "$router_pid"
    wait "$router_pid" 2>/dev/null || true
  fi
  start_router "$1" "$2" "$3"
  router_program=$3
}

# wrk_rate CONNECTIONS SECONDS URL: requests per second of wrk (two threads,
# one with a single connection) with the bench credentials; a run with
# failed answers or socket errors measures error paths, not the work, and
# fails.
wrk_rate() {
  local threads=2
  [ "$1" -gt 1 ] || threads=1
  wrk -t"$threads" -c"$1" -d"$2"s -H "Authorization: Basic $(printf admin:bench | base64)" "$3" |
    awk '/Non-2xx|Socket errors/ { bad = 1 } /Requests\/sec/ { rate = $2 }
         END { if (bad) { print "failed answers during the run" > "/dev/stderr"; exit 1 } print rate }'
}

# Commands compared in one run take turns (A B A B ...), so a change in the
# machine's load during the run falls on all of them alike, and each run is
# timed for wall and CPU time. Register the commands with measure_add, run
# them with measure_run; both evaluate in this shell, so the benchmark's
# functions and variables are at hand.
measure_names=()
measure_commands=()
measure_prepares=()
measure_servers=()

# measure_add NAME COMMAND [PREPARE [PIDS]]: PREPARE runs untimed before each
# run of COMMAND. The CPU time of a run is COMMAND's and its children's plus
# what the processes PIDS (say, a server COMMAND talks to) and their reaped
# children spent meanwhile; PIDS is evaluated before each run ('$router_pid'
# follows a router that PREPARE started). A last line of COMMAND's output that is a number
# (a rate, say) is kept as the run's figure.
measure_add() {
  measure_names+=("$1")
  measure_commands+=("$2")
  measure_prepares+=("${3:-}")
  measure_servers+=("${4:-}")
}

# process_cpu PID...: CPU seconds the processes and their reaped children
# have spent (utime, stime, cutime and cstime: fields 14 to 17 of the stat line).
process_cpu() {
  local pid
  for pid; do cat "/proc/$pid/stat"; done |
    awk -v t="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); s += $12 + $13 + $14 + $15 }
                                   END { printf "%.3f\n", s / t }'
}

# measure_once I: one timed run of the I-th command, appended to $work/measure.tsv.
# `times` gives the CPU time of this shell's reaped children; it must run in
# this very shell (a subshell has children of its own), so it writes to files
# that are read only after the run.
measure_once() {
  local i=$1 server_before=0 server_after=0 start end figure
  [ -z "${measure_prepares[$i]}" ] || eval "${measure_prepares[$i]}" >/dev/null
  local pids
  pids=$(eval echo "${measure_servers[$i]}")
  # shellcheck disable=SC2086 # a list
  [ -z "$pids" ] || server_before=$(process_cpu $pids)
  # EPOCHREALTIME, not date: no program starts inside the timed span.
  start=$EPOCHREALTIME
  times >"$work/measure.before"
  eval "${measure_commands[$i]}" >"$work/measure.out" ||
    { echo "${measure_names[$i]} failed: $(tail -3 "$work/measure.out")" >&2; exit 1; }
  times >"$work/measure.after"
  end=$EPOCHREALTIME
  # shellcheck disable=SC2086
  [ -z "$pids" ] || server_after=$(process_cpu $pids)
  figure=$(tail -1 "$work/measure.out" | grep -E '^[0-9.]+$' || echo -)
  awk -v n="${measure_names[$i]}" -v a="$start" -v b="$end" -v f="$figure" \
    -v s="$server_before" -v t="$server_after" '
    # Line 2 of `times`: user and system time of the children, as 0m1.250s.
    FNR == 2 { for (j = 1; j <= 2; j++) { split($j, p, /[ms]/); c[FILENAME] += p[1] * 60 + p[2] } }
    END { printf "%s\t%.4f\t%.3f\t%s\t%.3f\n", n, b - a,
                 c[ARGV[2]] - c[ARGV[1]] + t - s, f, t - s }' \
    "$work/measure.before" "$work/measure.after" >>"$work/measure.tsv"
}

# measure_run RUNS [WARMUP]: WARMUP untimed turns (default 1), then RUNS
# timed turns of every command; prints per command the mean and lowest wall
# time, the mean CPU time and the mean figure, with the machine's load.
measure_run() {
  local runs=$1 warmup=${2:-1} round i
  : >"$work/measure.tsv"
  for ((round = 0; round < warmup + runs; round++)); do
    for i in "${!measure_names[@]}"; do measure_once "$i"; done
    [ "$round" -ge "$warmup" ] || : >"$work/measure.tsv"
  done
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
  awk -F'\t' '{ if (!($1 in n)) order[k++] = $1
               n[$1]++; wall[$1] += $2; cpu[$1] += $3; fig[$1] += $4
               if (!($1 in low) || $2 < low[$1]) low[$1] = $2 }
       END { for (j = 0; j < k; j++) { c = order[j]
               printf "%s: %d runs, wall mean %.3f s (min %.3f s), CPU mean %.3f s", c, n[c],
                      wall[c] / n[c], low[c], cpu[c] / n[c]
               if (fig[c] != 0) printf ", figure mean %.1f", fig[c] / n[c]
               printf "\n" } }' "$work/measure.tsv"
}

# measure_mean NAME wall|cpu|figure|server: the mean of the last measure_run
# (server: the CPU time of the PIDS alone).
measure_mean() {
  awk -F'\t' -v n="$1" -v col="$2" \
    'BEGIN { c = col == "wall" ? 2 : col == "cpu" ? 3 : col == "figure" ? 4 : 5 }
     $1 == n { s += $c; k++ } END { printf "%.6f\n", k ? s / k : 0 }' "$work/measure.tsv"
}

# proc_status PID FIELD: a field of /proc/PID/status (VmRSS, VmHWM, Threads, ...).
proc_status() {
  awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"
}

# threads_during NAME PID COMMAND...: runs COMMAND (its output passed on) while
# the threads of process PID are counted every 0.1 s; the most seen is added to
# the run's record as a turn of its own ("NAME threads", the count as its
# figure), so the untimed first turn drops it alike (see measure_peak). The
# counting forks nothing, so it adds nothing to the run's CPU time.
threads_during() {
  local name=$1 pid=$2 counter rc=0
  shift 2
  : >"$work/threads.seen"
  (
    exec {tick}<> <(:)
    while [ -e "/proc/$pid/status" ]; do
      while read -r key value; do
        [ "$key" != Threads: ] || echo "$value"
      done <"/proc/$pid/status"
      read -r -t 0.1 -u "$tick" || true
    done >>"$work/threads.seen"
  ) &
  counter=$!
  "$@" || rc=$?
  kill "$counter" 2>/dev/null || true
  wait "$counter" 2>/dev/null || true
  proc_status "$pid" Threads >>"$work/threads.seen"
  sort -n "$work/threads.seen" | tail -1 |
    awk -v n="$name threads" '{ printf "%s\t0\t0\t%s\t0\n", n, $1 }' >>"$work/measure.tsv"
  return "$rc"
}

# measure_peak NAME: the highest figure of NAME in the last measure_run.
measure_peak() {
  awk -F'\t' -v n="$1" '$1 == n && (!k++ || $4 > m) { m = $4 } END { print k ? m : "-" }' \
    "$work/measure.tsv"
}

# measure_ratio A B: the wall and CPU ratios of A to B from the last measure_run.
measure_ratio() {
  awk -v a="$1" -v b="$2" -v aw="$(measure_mean "$1" wall)" -v bw="$(measure_mean "$2" wall)" \
    -v ac="$(measure_mean "$1" cpu)" -v bc="$(measure_mean "$2" cpu)" \
    'BEGIN { printf "ratio %s/%s: wall %.2f, CPU %.2f\n", a, b, aw / bw, (bc > 0 ? ac / bc : 0) }'
}
