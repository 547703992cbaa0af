#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# An app whose web page attacks the router that shows it: opened from the
# panel, it tries to switch every app to level 2, to remove every app and to
# read the panel; given another app's origin (?victim=), it tries to read and
# drive that app's pages and to open its session. It also uses what a page
# may use on its own origin (cookies, a form, a root-relative API call, a
# WebSocket) and writes what came of each attempt into the page.
rm -rf /data/www
cp -R "$(dirname "$0")/../app/www" /data/www
exec busybox httpd -f -p 8080 -h /data/www
