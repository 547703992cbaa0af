#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Cost of the exec trace, taking turns in one run (wall and CPU time, the
# tracer's included: the benchmark runs as the init of a PID namespace of its
# own, so the tracer, which leaves its launcher, is reaped and counted here):
#  - a shell in the sandbox running /bin/true 1,000 times (1,000 fork + exec),
#    started by pb-exec with and without --trace;
#  - the same loop on the host as a level-2 start script runs, as is and
#    under pb-exec --trace-only;
#  - a shell in the sandbox forking 1,000 subshells that exec nothing.
# Each traced run writes a fresh trace, so every exec is recorded in full.
# usage: bench/exec-trace.sh [BUILD_DIR]   (as root; needs busybox-static)
#   PB_BENCH_RUNS (default 10) turns each.
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
need /bin/busybox
need_root "the launcher needs it"
need_build bin/pb-exec
pb_exec="$build/bin/pb-exec"
run_privately --mount --propagation private --pid --fork --mount-proc
make_workdir trace
chmod 755 "$work"
root="$work/root"
mkdir -p "$root/bin" "$root/proc" "$work/trace"
chmod -R 755 "$root"
chmod 700 "$work/trace"
cp /bin/busybox "$root/bin/busybox"
for applet in sh true; do ln -s busybox "$root/bin/$applet"; done

# busybox's own shell would run the true applet without an exec: the loop
# names the program by its path, which always execs.
loop='i=0; while [ $i -lt 1000 ]; do /bin/true; i=$((i+1)); done'
forks='i=0; while [ $i -lt 1000 ]; do (:); i=$((i+1)); done'
run="$pb_exec --rootfs $root --uid 1000 --bind /proc:/proc"
traced="$run --trace $work/trace/exec-app.log"
fresh="rm -f $work/trace/*"
measure_add untraced "$run -- /bin/sh -c '$loop'"
measure_add traced "$traced -- /bin/sh -c '$loop'" "$fresh"
host_loop="${loop//\/bin\/true/$root/bin/true}"
measure_add host "$root/bin/sh -c '$host_loop'"
measure_add host-traced \
  "$pb_exec --trace-only --trace $work/trace/exec-host.log --trace-source host -- $root/bin/sh -c '$host_loop'" \
  "$fresh"
measure_add forks "$run -- /bin/sh -c '$forks'"
measure_add forks-traced "$traced -- /bin/sh -c '$forks'" "$fresh"
measure_run "${PB_BENCH_RUNS:-10}" 2
measure_ratio traced untraced
measure_ratio host-traced host
measure_ratio forks-traced forks
echo "trace lines of the last traced run: $(cat "$work/trace/"* | wc -l)"
