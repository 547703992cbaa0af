#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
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
# The three loops take turns in one run; wall and CPU time.
# usage: bench/shim-vs-direct.sh [BUILD_DIR]   (default: build)
#   PB_BENCH_RUNS (default 3) turns each.
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
need chroot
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
measure_add shim "env -i PATH=$path PB_SHIM_AUDIT_LOG=/tmp/bench-audit.log $chroot $work/root /bin/sh -c '$(loop ip)'"
measure_add direct "env -i PATH=$path $chroot $work/root /bin/sh -c '$(loop /usr/lib/pb-shim/real/ip)'"
measure_add floor "env -i PATH=$path $chroot $work/root /bin/sh -c '$(loop "busybox time /usr/lib/pb-shim/real/ip")'"
measure_run "${PB_BENCH_RUNS:-3}"

records=$(wc -l <"$work/root/tmp/bench-audit.log")
awk -v calls="$calls" -v records="$records" -v shim="$(measure_mean shim wall)" \
  -v direct="$(measure_mean direct wall)" -v floor="$(measure_mean floor wall)" 'BEGIN {
  printf "per call: shim %.0f us, direct %.0f us, added %.0f us (%d audit records written)\n",
         shim / calls * 1e6, direct / calls * 1e6, (shim - direct) / calls * 1e6, records }'
measure_ratio shim direct
measure_ratio floor direct
measure_ratio shim floor
echo "(floor: a static program that only runs the real one as a child)"
