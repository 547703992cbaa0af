#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The level-2 file manifest (walk, lstat and SHA-256 of every file) over a
# synthetic tree of about 200 MiB in 5000 files, next to
# `find -type f -print0 | xargs -0 sha256sum` over the same tree, taking
# turns in one run (wall and CPU time), and against the hashing limit: the
# tree hashed at openssl's SHA-256 speed on every core at once. Only a
# temporary directory is written.
# usage: bench/l2-manifest-vs-sha256sum.sh [BUILD_DIR]   (default: build; needs openssl)
#   PB_BENCH_RUNS (default 5) turns each.
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
need openssl sha256sum find xargs /usr/bin/python3
need_build bin/pb-l2-manifest-bench
manifest="$build/bin/pb-l2-manifest-bench"
make_workdir manifest

/usr/bin/python3 - "$work/tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(7)
files, total = 5000, 200 << 20
# Sizes spread over two orders of magnitude, scaled to the total.
weights = [rng.lognormvariate(0, 1.2) for _ in range(files)]
scale = total / sum(weights)
chunk = rng.randbytes(1 << 20)
for i, w in enumerate(weights):
    d = os.path.join(root, f"d{i % 50:02}", f"s{i % 7}")
    os.makedirs(d, exist_ok=True)
    size = max(1, int(w * scale))
    with open(os.path.join(d, f"f{i:04}.bin"), "wb") as f:
        off = (i * 4099) % len(chunk)
        while size > 0:
            piece = chunk[off:off + size] or chunk[:size]
            f.write(piece)
            size -= len(piece)
            off = 0
PY
echo "tree: $(find "$work/tree" -type f | wc -l) files, $(du -sm "$work/tree" | cut -f1) MiB"

# Same output for the same tree, and the same digests as sha256sum.
"$manifest" "$work/tree" | awk -F'\t' '{print $6 "  " $1}' | sort > "$work/ours.txt"
find "$work/tree" -type f -print0 | xargs -0 sha256sum | sort > "$work/theirs.txt"
cmp -s "$work/ours.txt" "$work/theirs.txt" || { echo "digests differ from sha256sum" >&2; exit 1; }

measure_add fileManifest "$manifest $work/tree > /dev/null"
measure_add sha256sum "find $work/tree -type f -print0 | xargs -0 sha256sum > /dev/null"
measure_run "${PB_BENCH_RUNS:-5}"
measure_ratio fileManifest sha256sum

# The hashing limit: the tree's bytes at the speed of one core's SHA-256
# (openssl's, for large buffers) on every core at once.
bytes=$(find "$work/tree" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
kbps=$(openssl speed -seconds 2 -bytes 1048576 -evp sha256 2>/dev/null | awk '/^sha256/ { print $2 + 0 }')
awk -v b="$bytes" -v k="$kbps" -v n="$(nproc)" -v ours="$(measure_mean fileManifest wall)" \
  'BEGIN { limit = b / (k * 1000 * n)
           printf "hashing limit (openssl sha256 %.0f MB/s x %d cores): %.3f s; fileManifest/limit = %.2f\n",
                  k / 1000, n, limit, ours / limit }'
