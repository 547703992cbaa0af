#!/usr/bin/env bash
# Launcher start-up cost: pb-exec starting /bin/true in a prepared root, next
# to bwrap doing the equivalent (new user + mount namespace, uid 0 inside,
# one bind, the prepared tree as root), in the same hyperfine run.
# usage: bench/exec-vs-bwrap.sh [BUILD_DIR]   (as root; needs hyperfine, bwrap, busybox-static)
set -euo pipefail
build=$(cd "${1:-$(dirname "$0")/../build}" && pwd)
pb_exec="$build/bin/pb-exec"
for tool in hyperfine bwrap /bin/busybox "$pb_exec"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "run as root (the launcher needs it)" >&2; exit 1; }

# Binds made by a run that is cut short must not stay behind on the host.
if [ -z "${PB_BENCH_PRIVATE:-}" ]; then
  exec env PB_BENCH_PRIVATE=1 unshare --mount --propagation private "$0" "$build"
fi

work=$(mktemp -d /tmp/pb-bench-exec.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
root="$work/root"
mkdir -p "$root/bin" "$root/data" "$root/proc" "$work/data"
chmod -R 755 "$root"
cp /bin/busybox "$root/bin/busybox"
ln -s busybox "$root/bin/true"

hyperfine -N --warmup 20 --min-runs 300 --export-json "$work/result.json" \
  -n pb-exec "$pb_exec --rootfs $root --uid 1000 --bind $work/data:/data -- /bin/true" \
  -n bwrap "bwrap --unshare-user --uid 0 --gid 0 --bind $root / --bind $work/data /data -- /bin/true"

/usr/bin/python3 - "$work/result.json" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
for stat in ("mean", "median"):
    ours, theirs = results["pb-exec"][stat], results["bwrap"][stat]
    print(f"{stat}: pb-exec {ours * 1e3:.2f} ms, bwrap {theirs * 1e3:.2f} ms, "
          f"ratio pb-exec/bwrap = {ours / theirs:.2f}")
PY
