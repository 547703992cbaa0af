#!/bin/sh
# A long-running process of the app: its command line names the package path.
while :; do
  sleep 1
done
