#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# `make run`: a development router on this machine, with its state under run/.
# Makes the data directory (dev keys, base root file system), starts pb-router
# on :7600 (PB_PORT to change) with the shared app page port next (PB_WEB_PORT)
# and a port per app after it (PB_APP_PORTS), installs the example apps and prints the URLs and password. The router
# stays in the foreground; Ctrl-C ends it.
# usage: run-dev.sh BUILD_DIR
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
run="$repo/run"
data="$run/data"
port=${PB_PORT:-7600}
web_port=${PB_WEB_PORT:-$((port + 1))}

if [ "$(id -u)" != 0 ]; then
  echo "make run needs root: the router sets up a bridge, namespaces and overlay mounts" >&2
  exit 1
fi

mkdir -p "$run"
"$repo/scripts/make-dev-keys.sh" "$data" >/dev/null
# The base root file system is refreshed from the build on every run.
rm -rf "$data/rootfs"
cp -a "$build/rootfs" "$data/rootfs"
cp "$build/rootfs.version" "$data/.pb_rootfs_v1"

if [ ! -s "$run/password" ]; then
  (umask 077 && openssl rand -hex 12 >"$run/password")
fi
password=$(cat "$run/password")

# A router already serving this data directory keeps it; the router itself
# refuses too, but only after this script would have probed and removed its bridge.
if [ -e "$data/.pb-router.lock" ] && ! flock -n "$data/.pb-router.lock" true; then
  echo "a pb-router already uses $data (pid $(cat "$data/.pb-router.lock"))" >&2
  exit 1
fi

# The router probes with the firmware's address-pool script, which a
# development machine lacks; our stand-in picks the subnet here instead.
subnet=${PB_SUBNET:-}
if [ -z "$subnet" ]; then
  # The bridge of the previous run holds the subnet it chose; counted as in
  # use, every restart would move the apps to another subnet.
  ip link del br-pb 2>/dev/null || true
  for octet in $(seq 50 250); do
    if luajit "$repo/firmware/check_addrpool.lua" "172.18.$octet.0/24"; then
      subnet="172.18.$octet.0/24"
      break
    fi
  done
fi

# VERSION holds the version; an installed router reads it from its version manifest.
version=${PB_VERSION:-$(cat "$repo/VERSION")}

PB_VERSION="$version" PB_DATA_DIR="$data" PB_PASS="$password" PB_PORT="$port" PB_WEB_PORT="$web_port" PB_SUBNET="$subnet" \
  "$build/bin/pb-router" 2>&1 | tee -a "$run/router.log" &
router=$!
trap 'kill $router 2>/dev/null || true' INT TERM

for _ in $(seq 1 300); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done

installed=$(curl -s -u "admin:$password" "http://127.0.0.1:$port/api/apps")
for pkg in "$build"/examples/*.vpk; do
  name=$(basename "$pkg" .vpk)
  case "$installed" in *"\"$name\""*) continue ;; esac
  echo "installing example $name"
  curl -s -u "admin:$password" -F "pkg=@$pkg" "http://127.0.0.1:$port/api/install" >/dev/null
done

cat <<MSG

Proofbed is running.
  panel:     http://127.0.0.1:$port/
  app pages: one port per app from $((web_port + 1)) (the panel's 打开 links lead there;
             http://127.0.0.1:$web_port/web/<id>/ is sent on to it)
  user:      admin
  password:  $password
  data dir:  $data
Ctrl-C stops the router (running apps keep running; the next start restarts them).

MSG
wait $router
