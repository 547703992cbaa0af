#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds the review image from the package of `make deb`.
# usage: deploy/build-image.sh BUILD_DIR [TAG]
# The base is Debian 12 from the container registry when it can be had;
# where none is in reach, a minimal Debian 12 made once by debootstrap from
# the host's Debian mirror is imported in its place (localhost/proofbed-debian:12).
set -eu
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [TAG]" >&2; exit 2; }
build=$(cd "$1" && pwd)
tag=${2:-localhost/proofbed-review:latest}
here=$(cd "$(dirname "$0")" && pwd)
deb=$(ls "$build"/deb/proofbed_*_amd64.deb 2>/dev/null | tail -n 1)
[ -n "$deb" ] || { echo "no package in $build/deb: run make deb first" >&2; exit 1; }

# The context holds the package alone, not the whole build tree.
context="$build/deploy/context"
rm -rf "$context"
mkdir -p "$context"
cp "$deb" "$context/"

base=docker.io/library/debian:12
if ! podman image exists "$base" && ! podman pull -q "$base" >/dev/null 2>&1; then
  base=localhost/proofbed-debian:12
  if ! podman image exists "$base"; then
    command -v debootstrap >/dev/null || { echo "no registry and no debootstrap" >&2; exit 1; }
    root="$build/deploy/debian12"
    rm -rf "$root"
    echo "making a Debian 12 base with debootstrap" >&2
    debootstrap --variant=minbase bookworm "$root" >"$build/deploy/debootstrap.log" 2>&1 ||
      { tail -n 20 "$build/deploy/debootstrap.log" >&2; exit 1; }
    tar -C "$root" -c . | podman import -q - "$base" >/dev/null
    rm -rf "$root"
  fi
fi
# Chroot isolation runs the build's one step without an OCI runtime, so the
# image builds also where the runtime cannot start containers (a host whose
# cgroup layout it does not support).
podman build -q --isolation=chroot -f "$here/Containerfile" --build-arg BASE="$base" \
  -t "$tag" "$context"
