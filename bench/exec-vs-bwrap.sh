#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Launcher start-up cost: pb-exec starting /bin/true in a prepared root, next
# to bwrap doing the equivalent (new user + mount namespace, uid 0 inside,
# one bind, the prepared tree as root), and pb-exec started the way the
# router starts an app, through `ip netns exec` into a network namespace;
# taking turns in one run, wall and CPU time.
# usage: bench/exec-vs-bwrap.sh [BUILD_DIR]   (as root; needs bwrap, ip, busybox-static)
#   PB_BENCH_RUNS (default 100) turns each.
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
need bwrap ip /bin/busybox
need_root "the launcher needs it"
need_build bin/pb-exec
pb_exec="$build/bin/pb-exec"
run_privately --mount --net --propagation private
make_workdir exec
# The namespace's name lives in a /run/netns of this run only.
mkdir -p /run/netns
mount -t tmpfs bench-netns /run/netns
ip netns add app-bench
chmod 755 "$work"
root="$work/root"
mkdir -p "$root/bin" "$root/data" "$root/proc" "$work/data"
chmod -R 755 "$root"
cp /bin/busybox "$root/bin/busybox"
ln -s busybox "$root/bin/true"

launch="$pb_exec --rootfs $root --uid 1000 --bind $work/data:/data -- /bin/true"
measure_add pb-exec "$launch"
measure_add bwrap "bwrap --unshare-user --uid 0 --gid 0 --bind $root / --bind $work/data /data -- /bin/true"
measure_add "ip netns exec + pb-exec" "ip netns exec app-bench $launch"
measure_run "${PB_BENCH_RUNS:-100}" 10
measure_ratio pb-exec bwrap
measure_ratio "ip netns exec + pb-exec" bwrap
