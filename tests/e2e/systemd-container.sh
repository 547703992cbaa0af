#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Boots systemd as the first process of a container inside the test world, for
# the tests of the package's service. The container has its own pid, mount,
# cgroup, UTS and IPC namespaces and shares the world's network and its
# overlays of /etc, /usr and /var; /run and /tmp are its own, so systemd sees
# a fresh boot and its clean-up at boot never reaches the world's files.
# Like any container it may not change the host's kernel: /proc/sys and /sys
# are read-only, and the units that would load modules, make device nodes or
# register binary formats are masked. The package is then installed with
# dpkg inside it, through nsenter.
# usage: systemd-container.sh CGROUP_NAME
set -euo pipefail

if [ "${1:-}" != --inside ]; then
  name=$1
  # A control group of its own below the current one in every hierarchy,
  # which the container's cgroup namespace shows as its root; the caller
  # removes them.
  groups=$(cat /proc/self/cgroup)
  while IFS=: read -r _ controllers path; do
    case $controllers in
      "") hierarchy=/sys/fs/cgroup/unified
          [ "$(stat -f -c %T $hierarchy 2>/dev/null)" = cgroup2fs ] || hierarchy=/sys/fs/cgroup ;;
      name=*) hierarchy=/sys/fs/cgroup/${controllers#name=} ;;
      *) hierarchy=/sys/fs/cgroup/$controllers ;;
    esac
    case $(stat -f -c %T "$hierarchy" 2>/dev/null) in
      cgroup2fs | cgroupfs)
        group=$hierarchy${path%/}/$name
        mkdir -p "$group"
        # A new cpuset group starts without processors or memory nodes.
        for list in cpuset.cpus cpuset.mems; do
          [ ! -e "$group/$list" ] || cat "$hierarchy${path%/}/$list" >"$group/$list"
        done
        echo $$ >"$group/cgroup.procs"
        ;;
    esac
  done <<<"$groups"
  exec unshare --pid --mount --cgroup --uts --ipc --fork --mount-proc "$0" --inside
fi

mount --make-rprivate /
mount -t tmpfs container-run /run
mount -t tmpfs container-tmp /tmp
mount --bind /dev/null /etc/fstab
umount -R /sys/fs/cgroup
mount -o remount,bind,ro /sys
mount --bind /proc/sys /proc/sys
mount -o remount,bind,ro /proc/sys

mkdir -p /run/systemd/system
for unit in systemd-sysctl.service systemd-modules-load.service kmod-static-nodes.service \
  systemd-tmpfiles-setup-dev.service systemd-tmpfiles-setup-dev-early.service \
  systemd-udevd.service systemd-udev-trigger.service systemd-udev-settle.service \
  systemd-binfmt.service proc-sys-fs-binfmt_misc.automount systemd-pstore.service \
  systemd-timesyncd.service systemd-hwdb-update.service getty.target console-getty.service; do
  ln -s /dev/null "/run/systemd/system/$unit"
done
cat >/run/systemd/system/proofbed-test.target <<UNIT
[Unit]
Description=Proofbed package test
Wants=systemd-journald.socket
UNIT

hostname proofbed-test
exec env container=proofbed-test SYSTEMD_LOG_TARGET=journal \
  /lib/systemd/systemd --system --unit=proofbed-test.target
