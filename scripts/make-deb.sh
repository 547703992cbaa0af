#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# `make deb`: builds proofbed_<VERSION>_amd64.deb with debhelper from a copy of
# the checkout's files (tracked, and new ones git does not ignore) in
# BUILD/deb/src, so the checkout itself stays clean. The package lands in
# BUILD/deb/ beside the .buildinfo and .changes of the build. The CMake
# options given after BUILD_DIR are those the checkout's build was configured
# with: passed on to the package's configure, they keep its compiler lines
# equal to that build's, whose objects the compiler cache then serves.
# usage: make-deb.sh BUILD_DIR [CMAKE_OPTION...]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "${1:-$repo/build}"
out=$(cd "${1:-$repo/build}" && pwd)/deb
shift || true
export PB_DEB_CMAKE_OPTIONS="$*"
src=$out/src
version=$(cat "$repo/VERSION")

git -C "$repo" rev-parse --git-dir >/dev/null 2>&1 ||
  { echo "make deb: $repo is not a git checkout (the package is built from its files)" >&2; exit 1; }
rm -rf "$src" "$out"/proofbed_*
mkdir -p "$src"
(cd "$repo" && git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] || [ -L "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf -) | tar -xf - -C "$src"

# The package's version is VERSION's; its date that of the last commit, so two
# builds of one commit are alike.
date=$(git -C "$repo" log -1 --format=%cD 2>/dev/null || date -R)
cat >"$src/debian/changelog" <<CHANGELOG
proofbed ($version) unstable; urgency=medium

  * Built from the Proofbed sources, version $version.

 -- $(sed -n 's/^Maintainer: //p' "$src/debian/control")  $date
CHANGELOG

# debhelper gives the build a HOME of its own, which would hide the
# developer's compiler cache.
if command -v ccache >/dev/null; then
  export CCACHE_DIR=${CCACHE_DIR:-$(ccache --get-config cache_dir)}
  export CCACHE_BASEDIR=$src CCACHE_NOHASHDIR=1
fi
(cd "$src" && dpkg-buildpackage -b -us -uc -j"$(nproc)")
echo "built $(ls "$out"/proofbed_*.deb)"
