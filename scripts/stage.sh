#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs COMMAND as one stage of a test run and says how long it took, failed
# or not. With STAGE_TIMES naming a file, the line is also appended there, so
# the caller can print every stage's time together at the end (.ci/run).
# usage: stage.sh NAME COMMAND...
set -uo pipefail
name=$1
shift
start=$(date +%s)
"$@"
status=$?
seconds=$(($(date +%s) - start))
line=$(printf '%-12s %4d:%02d' "$name" $((seconds / 60)) $((seconds % 60)))
[ "$status" = 0 ] || line="$line  (failed, exit status $status)"
echo "== stage $line"
if [ -n "${STAGE_TIMES:-}" ]; then echo "$line" >>"$STAGE_TIMES"; fi
exit "$status"
