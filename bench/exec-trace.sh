#!/usr/bin/env bash
# Cost of the exec trace: a shell in the sandbox running /bin/true 1,000 times,
# started by pb-exec with and without --trace, and the same loop on the host as
# a level-2 start script runs, as is and under pb-exec --trace-only; taking
# turns in one run (wall and CPU time).
# usage: bench/exec-trace.sh [BUILD_DIR]   (as root; needs busybox-static)
#   PB_BENCH_RUNS (default 10) turns each.
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
need /bin/busybox
need_root "the launcher needs it"
need_build bin/pb-exec
pb_exec="$build/bin/pb-exec"
run_privately --mount --propagation private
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
run="$pb_exec --rootfs $root --uid 1000 --bind /proc:/proc"
measure_add untraced "$run -- /bin/sh -c '$loop'"
measure_add traced "$run --trace $work/trace/exec.log -- /bin/sh -c '$loop'"
host_loop="${loop//\/bin\/true/$root/bin/true}"
measure_add host "$root/bin/sh -c '$host_loop'"
measure_add host-traced \
  "$pb_exec --trace-only --trace $work/trace/host.log --trace-source host -- $root/bin/sh -c '$host_loop'"
measure_run "${PB_BENCH_RUNS:-10}" 2
measure_ratio traced untraced
measure_ratio host-traced host
echo "trace lines written over all traced runs: $(cat "$work/trace/"* | wc -l)"
