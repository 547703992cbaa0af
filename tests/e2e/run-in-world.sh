#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the end-to-end tests inside a throwaway world: private mount, network
# and pid namespaces, overlays over /etc, /usr and /var, a fresh /run and /tmp.
# Nothing the router does to the network or to those trees reaches the host.
# usage: run-in-world.sh BUILD_DIR [pytest args...]
set -euo pipefail
build=$(cd "$1" && pwd); shift
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" != 0 ]; then
  echo "end-to-end tests need root (they create namespaces and mounts)" >&2
  exit 1
fi
exec unshare --mount --net --pid --fork --mount-proc \
  env PB_BUILD="$build" PB_CALLER_DIR="$PWD" bash "$here/world-inside.sh" "$@"
