#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Second half of run-in-world.sh, already inside the new namespaces.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mount --make-rprivate /
scratch=$(mktemp -d /dev/shm/pb-world.XXXXXX)
mount -t tmpfs world "$scratch"
for tree in etc usr var; do
  mkdir -p "$scratch/$tree/upper" "$scratch/$tree/work"
  mount -t overlay "world-$tree" \
    -o "lowerdir=/$tree,upperdir=$scratch/$tree/upper,workdir=$scratch/$tree/work" "/$tree"
done
mount -t tmpfs world-run /run
mkdir -p /run/netns
repo=$(cd "$here/../.." && pwd)
# A fresh /tmp, through which the checkout and the build stay reachable when
# they live below the host's /tmp (as a CI clone may).
mkdir -p "$scratch/host-tmp"
mount --bind /tmp "$scratch/host-tmp"
mount -t tmpfs world-tmp /tmp
for path in "$repo" "$PB_BUILD" "$PB_CALLER_DIR"; do
  case "$path" in
    /tmp/?*)
      top=${path#/tmp/}
      top=${top%%/*}
      if [ ! -d "/tmp/$top" ]; then
        mkdir -p "/tmp/$top"
        mount --bind "$scratch/host-tmp/$top" "/tmp/$top"
      fi
      ;;
  esac
done
ip link set lo up
# Outgoing connections take their ports from 40000 up; the tests hand out
# the ports below (helpers.free_ports), so a port a test chose stays free.
echo "40000 60999" >/proc/sys/net/ipv4/ip_local_port_range

# The firmware files the router expects, from our stand-ins.
install -D -m 0644 "$repo/firmware/release" /etc/release
install -D -m 0644 "$repo/firmware/check_addrpool.lua" /usr/corvane/script/utils/check_addrpool.lua
export PB_WORLD=1
cd "$PB_CALLER_DIR"
# Without a test path on the command line, run the whole suite.
targets=("$here")
for arg in "$@"; do
  case "$arg" in -*) ;; *) [ -e "${arg%%::*}" ] && targets=() ;; esac
done
# This shell is the world's first process: it stays to reap the orphans that
# killed routers and stopped apps leave, so none lingers as a zombie.
/usr/bin/python3 -m pytest -p no:cacheprovider --rootdir "$here" "$@" "${targets[@]}" &
wait $!
