#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs on the host itself (runtime level 2) with the router's rights, and
# changes it the way a routing plugin would: a policy rule with a table of
# its own, a firewall chain named after the app, a file under /etc and a
# daemon. The stop script leaves the rule, the route and the chain behind;
# undoing them is the router's work at the end of the run.
key=$(printf '%s' "$APP_NAME" | tr 'a-z-' 'A-Z_')
pkg="$APP_PATH/.pkg"

ip rule add pref 900 lookup 100
ip route add blackhole 198.51.100.0/24 table 100
iptables -t mangle -N "$key"
iptables -t mangle -A "$key" -j RETURN
iptables -t mangle -A PREROUTING -j "$key"
echo "written by $APP_NAME at runtime level 2" > "/etc/$APP_NAME.conf"

"$pkg/app/bin/daemon.sh" </dev/null >/dev/null 2>&1 &
daemon=$!
echo "$daemon" > "$pkg/app/cache/daemon.pid"
# A helper it does not record, in a session of its own: only the router's
# process scan finds it.
setsid "$pkg/app/bin/daemon.sh" helper </dev/null >/dev/null 2>&1 &
# An intercepted command by an applet: there is no shim on the host.
busybox ip link >/dev/null 2>&1
echo "$APP_NAME: daemon $daemon started, HOST_IP=$HOST_IP"
exit 0
