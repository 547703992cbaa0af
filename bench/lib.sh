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
