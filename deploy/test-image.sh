#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds the review image and runs it as a CI job would: privileged, no
# network of its own, the example packages on one volume and the bundles on
# another. webdemo must pass (exit 0), hostiledemo be flagged (exit 1) with
# its bypass in the verdict.
# usage: deploy/test-image.sh BUILD_DIR
set -eu
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
tag=localhost/proofbed-review:test
"$here/build-image.sh" "$build" "$tag" >/dev/null
results=$(mktemp -d)
trap 'rm -rf "$results"; podman rmi -f "$tag" >/dev/null 2>&1 || true' EXIT

# The runtime podman starts containers with: its default where that works;
# else runc with limits the host lets a container set (crun refuses hosts
# with a mixed cgroup v1/v2 layout, and a root without CAP_SYS_RESOURCE
# cannot give a container podman's default limits).
runtime=""
if ! podman run --rm --network none "$tag" --help >/dev/null 2>&1; then
  runtime="--runtime runc"
  limits="--ulimit nofile=16384:16384 --ulimit nproc=32768:32768"
fi
echo "podman ${runtime:-(default runtime)} ${limits:-}"

review() {
  # shellcheck disable=SC2086
  podman $runtime run --rm --privileged ${limits:-} --network none \
    -v "$build/examples:/packages:ro" -v "$results:/results" "$tag" \
    "/packages/$1.vpk" -o "/results/$1" --seconds 3
}
failed=0
check() {
  if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; failed=$((failed + 1)); fi
}
status=0; review webdemo >"$results/webdemo.out" 2>&1 || status=$?
check "webdemo passes (exit $status)" '[ $status -eq 0 ]'
check "webdemo verdict says passed" 'grep -q "\"outcome\": \"passed\"" "$results/webdemo/verdict.json"'
check "webdemo bundle written" '[ -s "$results/webdemo/submission.zip" ]'
status=0; review hostiledemo >"$results/hostiledemo.out" 2>&1 || status=$?
check "hostiledemo is flagged (exit $status)" '[ $status -eq 1 ]'
check "hostiledemo verdict names its bypass" 'grep -q "\"kind\": \"bypass\"" "$results/hostiledemo/verdict.json"'
[ "$failed" -eq 0 ] || { cat "$results"/*.out >&2; }
echo "$((5 - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
