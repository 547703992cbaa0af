#!/usr/bin/env bash
# Cost of the exec trace: a shell in the sandbox running /bin/true 1,000 times,
# started by pb-exec with and without --trace, in the same hyperfine run.
# usage: bench/exec-trace.sh [BUILD_DIR]   (as root; needs hyperfine, busybox-static)
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
need hyperfine /bin/busybox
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
hyperfine -N --warmup 2 --min-runs 10 --export-json "$work/result.json" \
  -n untraced "$run -- /bin/sh -c '$loop'" \
  -n traced "$run --trace $work/trace/exec.log -- /bin/sh -c '$loop'"

/usr/bin/python3 - "$work/result.json" "$work/trace" <<'PY'
import json, os, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
for stat in ("mean", "median"):
    traced, plain = results["traced"][stat], results["untraced"][stat]
    print(f"{stat}: traced {traced * 1e3:.1f} ms, untraced {plain * 1e3:.1f} ms "
          f"(1,000 execs each), ratio traced/untraced = {traced / plain:.2f}")
lines = sum(1 for name in os.listdir(sys.argv[2]) for _ in open(os.path.join(sys.argv[2], name)))
print(f"trace lines written over all traced runs: {lines}")
PY
