#!/usr/bin/env bash
# Launcher start-up cost: pb-exec starting /bin/true in a prepared root, next
# to bwrap doing the equivalent (new user + mount namespace, uid 0 inside,
# one bind, the prepared tree as root), in the same hyperfine run.
# usage: bench/exec-vs-bwrap.sh [BUILD_DIR]   (as root; needs hyperfine, bwrap, busybox-static)
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
need hyperfine bwrap /bin/busybox
need_root "the launcher needs it"
need_build bin/pb-exec
pb_exec="$build/bin/pb-exec"
run_privately --mount --propagation private
make_workdir exec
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
