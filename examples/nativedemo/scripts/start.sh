#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Native layout: the package lives at /<id>/.pkg; the daemon records its pid
# where the router looks for it, then the start script ends.
pkg="/${APP_NAME}/.pkg"
"$pkg/app/bin/daemon.sh" >/dev/null 2>&1 &
echo $! > "$pkg/app/cache/daemon.pid"
exit 0
