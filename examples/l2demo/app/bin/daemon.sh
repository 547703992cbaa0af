#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# A long-running process of the app: its command line names the package path.
while :; do
  sleep 1
done
