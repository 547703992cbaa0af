#!/usr/bin/env bash
# Added cost of pb-shim per intercepted call: 1000 calls of a pass-through
# command ("ip link", which the shim executes) through the shim, against 1000
# calls of the same real program run directly, each loop inside a private
# copy of the base root file system entered with chroot. Needs root.
#
# A third loop runs the real program under "busybox time", a small static
# program that starts it as a child and waits for it: the least any
# interposer pays that must outlive the real program to learn its exit
# status. shim/floor is what the shim's own work adds on top of that.
#
# usage: bench/shim-vs-direct.sh [BUILD_DIR]   (default: build)
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
need hyperfine python3
need_root "chroot needs it"
need_build rootfs/usr/lib/pb-shim/pb-shim
make_workdir shim
# A copy, so the audit log and /dev/null never touch the shared tree.
cp -a "$build/rootfs" "$work/root"
rm -rf "$work/root/dev/null"
mknod -m 666 "$work/root/dev/null" c 1 3

calls=1000
path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
chroot=$(command -v chroot)
loop() {
  printf 'i=0; while [ $i -lt %d ]; do %s link >/dev/null 2>&1; i=$((i+1)); done' "$calls" "$1"
}
hyperfine --warmup 1 --runs 3 -N --export-json "$work/result.json" \
  -n shim "env -i PATH=$path PB_SHIM_AUDIT_LOG=/tmp/bench-audit.log $chroot $work/root /bin/sh -c '$(loop ip)'" \
  -n direct "env -i PATH=$path $chroot $work/root /bin/sh -c '$(loop /usr/lib/pb-shim/real/ip)'" \
  -n floor "env -i PATH=$path $chroot $work/root /bin/sh -c '$(loop "busybox time /usr/lib/pb-shim/real/ip")'"

records=$(wc -l <"$work/root/tmp/bench-audit.log")
python3 - "$work/result.json" "$calls" "$records" <<'PY'
import json, sys
result = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
calls = int(sys.argv[2])
shim, direct, floor = result["shim"], result["direct"], result["floor"]
print(f"per call: shim {shim / calls * 1e6:.0f} us, direct {direct / calls * 1e6:.0f} us, "
      f"added {(shim - direct) / calls * 1e6:.0f} us ({sys.argv[3]} audit records written)")
print(f"ratio shim/direct: {shim / direct:.2f}")
print(f"ratio floor/direct: {floor / direct:.2f} (a static program that only runs it as a child)")
print(f"ratio shim/floor: {shim / floor:.2f}")
PY
