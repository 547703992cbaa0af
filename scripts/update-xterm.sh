#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Refreshes third_party/xterm from the npm packages pinned in its package.json.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
dest=$here/third_party/xterm
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$dest/package.json" "$work/"
[ -f "$dest/package-lock.json" ] && cp "$dest/package-lock.json" "$work/"
(cd "$work" && npm install --ignore-scripts --no-audit --no-fund)
m=$work/node_modules/@xterm
cp "$m/xterm/lib/xterm.js" "$m/xterm/css/xterm.css" "$m/addon-fit/lib/addon-fit.js" \
  "$m/addon-web-links/lib/addon-web-links.js" "$m/addon-unicode11/lib/addon-unicode11.js" "$dest/"
for p in xterm addon-fit addon-web-links addon-unicode11; do cp "$m/$p/LICENSE" "$dest/LICENSE.$p"; done
cp "$work/package-lock.json" "$dest/"
