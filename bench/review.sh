#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Reviews per minute: `proofbed review` of the webdemo example with a short
# watch, 1 at a time against 4 and 8 at once on this machine (each review its
# own private router in namespaces of its own), and the fixed cost of one
# review broken down from its verdict's timings: router start, install,
# start, stop, bundle, router stop. The goal: 8 at once finish in at most
# twice the time of one.
# usage: bench/review.sh [BUILD_DIR]   (as root)
#   PB_BENCH_SECONDS (default 2) the watch of each review, PB_BENCH_ROUNDS
#   (default 3) batches of each size.
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
need python3
need_root "reviews make namespaces and mounts"
need_build bin/proofbed examples/webdemo.vpk
run_privately --net --mount --pid --fork --mount-proc
make_workdir review
seconds=${PB_BENCH_SECONDS:-2}
rounds=${PB_BENCH_ROUNDS:-3}
"$repo/scripts/make-dev-keys.sh" "$work/keys" >/dev/null

# batch N ROUND: N reviews at once; prints the wall time of the batch.
batch() {
  local n=$1 round=$2 i start pids=()
  start=$(date +%s.%N)
  for ((i = 0; i < n; i++)); do
    "$build/bin/proofbed" review "$build/examples/webdemo.vpk" --seconds "$seconds" \
      --keys "$work/keys/keys" -o "$work/out-$n-$round-$i" >/dev/null &
    pids+=($!)
  done
  for i in "${pids[@]}"; do
    wait "$i" || { echo "a review failed: see $work" >&2; exit 1; }
  done
  echo "$(date +%s.%N) - $start" | bc -l
}

# One warm-up review, so the first measured batch pays no cold caches.
batch 1 warm >/dev/null
for n in 1 4 8; do
  for ((round = 0; round < rounds; round++)); do
    echo "$n $(batch "$n" "$round")"
  done
done >"$work/times"

python3 - "$work" "$seconds" <<'PY'
import glob, json, os, statistics, sys
work, seconds = sys.argv[1], float(sys.argv[2])
times = {}
for line in open(os.path.join(work, "times")):
    n, t = line.split()
    times.setdefault(int(n), []).append(float(t))
print(f"review of webdemo, --seconds {seconds:g}, {os.cpu_count()} cores")
print(f"{'at once':>8} {'batch s':>9} {'reviews/min':>12} {'vs 1':>6}")
one = statistics.median(times[1])
for n in sorted(times):
    t = statistics.median(times[n])
    print(f"{n:>8} {t:>9.2f} {n * 60 / t:>12.1f} {t / one:>6.2f}")
phases = {}
for path in glob.glob(os.path.join(work, "out-1-*", "verdict.json")):
    for phase, s in json.load(open(path))["timings"].items():
        phases.setdefault(phase, []).append(s)
print("fixed cost of one review (median s):")
fixed = 0.0
for phase, values in phases.items():
    m = statistics.median(values)
    if phase != "observe":
        fixed += m
    print(f"  {phase:<12} {m:.3f}")
print(f"  {'fixed total':<12} {fixed:.3f}  (wall of one minus its watch: {one - seconds:.3f})")
print(f"8 at once / 1: {statistics.median(times[8]) / one:.2f} (goal: at most 2)")
PY
