#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# A small web app that also pokes at the host the way real apps sometimes do:
# the shim fakes, blocks or runs each of these and records it.
iptables -t nat -A POSTROUTING -j MASQUERADE
reboot
mkfs /dev/x
ip addr
mkdir -p /data/www
echo "hello from webdemo" > /data/www/index.html
date > /data/started-at
exec busybox httpd -f -p 8080 -h /data/www
