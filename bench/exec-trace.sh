#!/usr/bin/env bash
# Cost of the exec trace: a shell in the sandbox running /bin/true 1,000 times,
# started by pb-exec with and without --trace, in the same hyperfine run.
# usage: bench/exec-trace.sh [BUILD_DIR]   (as root; needs hyperfine, busybox-static)
set -euo pipefail
build=$(cd "${1:-$(dirname "$0")/../build}" && pwd)
pb_exec="$build/bin/pb-exec"
for tool in hyperfine /bin/busybox "$pb_exec"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "run as root (the launcher needs it)" >&2; exit 1; }

# Binds made by a run that is cut short must not stay behind on the host.
if [ -z "${PB_BENCH_PRIVATE:-}" ]; then
  exec env PB_BENCH_PRIVATE=1 unshare --mount --propagation private "$0" "$build"
fi

work=$(mktemp -d /tmp/pb-bench-trace.XXXXXX)
trap 'rm -rf "$work"' EXIT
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
