#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Only notes that it ran: the rule, the route and the chain stay in place for
# the router to undo, and the daemon is ended through its pid file.
date > "$APP_PATH/data/stopped-at"
echo "$APP_NAME: stop script ran"
