# SPDX-License-Identifier: Apache-2.0
# Sourced by the package's maintainer scripts: the router's settings as
# proofbed.service hands them over (the password made at installation, then
# /etc/default/proofbed, which wins), with the router's defaults filled in.
# Both files hold plain NAME=value lines, which read the same in sh.

PROOFBED_PASSWORD_FILE=/etc/proofbed/password
# What the installation made and a purge deletes: "KIND PATH" lines.
PROOFBED_MADE=/var/lib/proofbed/made-by-installation
# Written into a data directory the installation made, holding its path: a
# purge deletes no directory without it, so neither one that was there
# before nor a copy of one elsewhere.
PROOFBED_MARK=.made-by-proofbed-installation

proofbed_load_settings() {
  for file in "$PROOFBED_PASSWORD_FILE" /etc/default/proofbed; do
    if [ -r "$file" ]; then . "$file"; fi
  done
  PB_PORT=${PB_PORT:-7600}
  PB_USER=${PB_USER:-admin}
  PB_PASS=${PB_PASS:-}
  PB_DATA_DIR=${PB_DATA_DIR:-/etc/log/apps/proofbed}
  PB_SUBNET=${PB_SUBNET:-}
}

# True when directory $1 carries the mark of the installation that made it.
proofbed_marked() {
  [ -d "$1" ] && [ ! -L "$1" ] && [ -f "$1/$PROOFBED_MARK" ] && [ ! -L "$1/$PROOFBED_MARK" ] &&
    [ "$(cat "$1/$PROOFBED_MARK")" = "$1" ]
}
