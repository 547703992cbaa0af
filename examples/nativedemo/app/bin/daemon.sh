#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Stands in for a long-running service.
while true; do
  date > "/${APP_NAME}/.pkg/app/data/heartbeat"
  sleep 1
done
