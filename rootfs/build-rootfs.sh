#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds the base root file system of the app sandboxes, in place and
# idempotently: busybox for the ordinary commands, pb-shim under the name of
# every command it stands in for, the real programs behind the shim, and the
# few files and directories the sandbox start expects.
#
# usage: build-rootfs.sh ROOT SHIM SHIM_LISTS VERSION_FILE
#   ROOT          the tree to create or bring up to date
#   SHIM          the static pb-shim program
#   SHIM_LISTS    the build-time helper that prints the shim's lists
#   VERSION_FILE  where to write the version text (the data directory's
#                 .pb_rootfs_v1)
#
# PB_BUSYBOX     busybox binary to use (default /bin/busybox, busybox-static)
# PB_ROOTFS_SH   what /bin/sh is: "dash" (default) or "busybox"
#
# Layout: one command directory, /usr/bin; /bin, /sbin and /usr/sbin are links
# to it, so whatever PATH the router hands down finds the shim and never a
# real program under an intercepted name. The real programs live outside
# PATH in /usr/lib/pb-shim/real.
#
# Why /bin/sh is dash and not busybox: Debian's static busybox is built to
# prefer its own applets, so its shell (and its env, xargs, nohup ...) runs
# "ip" or "reboot" internally without looking at PATH, and a start script
# would never meet the shim. dash looks every command up on PATH.
set -eu

[ $# -eq 4 ] || { echo "usage: $0 ROOT SHIM SHIM_LISTS VERSION_FILE" >&2; exit 2; }
root=$1 shim=$2 lists=$3 version_file=$4
busybox=${PB_BUSYBOX:-/bin/busybox}
shell=${PB_ROOTFS_SH:-dash}
shim_dir=/usr/lib/pb-shim

[ -x "$busybox" ] || { echo "build-rootfs: $busybox not found (install busybox-static)" >&2; exit 1; }

# Link PATH -> TARGET unless it already is exactly that link.
link() {
  if [ -L "$2" ] && [ "$(readlink "$2")" = "$1" ]; then return; fi
  rm -rf "$2"
  ln -s "$1" "$2"
}

# Copy SRC to DST with MODE unless DST already holds the same bytes; the
# rename keeps a running sandbox from ever seeing a half-written file.
put() {
  if [ -f "$2" ] && [ ! -L "$2" ] && cmp -s "$1" "$2"; then
    chmod "$3" "$2"
    return
  fi
  mkdir -p "$(dirname "$2")"
  cp -L "$1" "$2.tmp.$$"
  chmod "$3" "$2.tmp.$$"
  mv -f "$2.tmp.$$" "$2"
}

# Write TEXT (stdin) to DST with MODE, the same way.
put_text() {
  cat >"$work/text"
  put "$work/text" "$1" "$2"
}

umask 022
mkdir -p "$root/usr/bin" "$root/usr/lib64" "$root$shim_dir/real"
link usr/bin "$root/bin"
link usr/bin "$root/sbin"
link usr/lib "$root/lib"
link usr/lib64 "$root/lib64"
link bin "$root/usr/sbin"

for d in data dev proc sys etc root home mnt opt run var/lib var/log var/run usr/local/bin; do
  mkdir -p "$root/$d"
done
mkdir -p "$root/tmp" "$root/var/tmp"
chmod 1777 "$root/tmp" "$root/var/tmp"
chmod 0700 "$root/root"

# Links are collected as "PATH TARGET" lines and only the missing or changed
# ones are made, so a run over an up-to-date tree forks a handful of times.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: >"$work/want"
want_link() { printf '%s %s\n' "$1" "$2" >>"$work/want"; }

# busybox and its applets, minus the intercepted names and the shells.
put "$busybox" "$root/usr/bin/busybox" 0755
"$lists" names >"$work/names"
"$busybox" --list >"$work/applets"
grep -vxF -f "$work/names" "$work/applets" | grep -vxE 'busybox|sh|ash|hush' >"$work/plain" || true
while read -r a; do want_link "usr/bin/$a" busybox; done <"$work/plain"

# /bin/sh, with the shared libraries dash needs.
case $shell in
  dash)
    dash=$(command -v dash)
    put "$dash" "$root/usr/bin/dash" 0755
    for lib in $(ldd "$dash" | sed -n 's/.*=> \(\/[^ ]*\).*/\1/p; s/^[[:space:]]*\(\/[^ ]*\) (.*/\1/p'); do
      put "$lib" "$root$lib" 0755
    done
    want_link usr/bin/sh dash
    ;;
  busybox) want_link usr/bin/sh busybox ;;
  *) echo "build-rootfs: PB_ROOTFS_SH must be dash or busybox" >&2; exit 1 ;;
esac

# The shim, stripped: it is loaded for every intercepted call.
strip -o "$work/pb-shim" "$shim"
put "$work/pb-shim" "$root$shim_dir/pb-shim" 0755
"$lists" config | put_text "$root$shim_dir/config.json" 0644

# Every intercepted name runs the shim. Behind it, busybox is the real
# program where it has that applet; for the others (iptables, ss, dig ...) no
# real program can be shipped without their libraries, so the entry stays
# absent and the shim answers an execute decision with a faked success
# ("real binary missing (...)") in the audit log.
while read -r n; do want_link "usr/bin/$n" ../lib/pb-shim/pb-shim; done <"$work/names"
grep -xF -f "$work/applets" "$work/names" >"$work/real" || true
while read -r n; do want_link "${shim_dir#/}/real/$n" /usr/bin/busybox; done <"$work/real"
grep -vxF -f "$work/applets" "$work/names" | sed "s|^|$root$shim_dir/real/|" | xargs -r rm -f

sort -u "$work/want" >"$work/want.sorted"
find "$root" -type l -printf '%P %l\n' | sort >"$work/have"
comm -23 "$work/want.sorted" "$work/have" | while read -r path target; do
  rm -rf "${root:?}/$path"
  ln -s "$target" "$root/$path"
done

printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' |
  put_text "$root/etc/passwd" 0644
printf 'root:x:0:\nnogroup:x:65534:\n' | put_text "$root/etc/group" 0644
printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n' | put_text "$root/etc/hosts" 0644
# The shim stamps its records in the sandbox's local time: the zone of the
# machine that builds the tree, which is the router for `make run`.
if [ -f /etc/localtime ]; then
  put /etc/localtime "$root/etc/localtime" 0644
fi

version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo unknown; }
ver="pb-rootfs-1 busybox-static/$(version busybox-static)"
[ "$shell" = dash ] && ver="$ver dash/$(version dash)"
printf '%s\n' "$ver" | put_text "$version_file" 0644
