#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Cost of the network trace: an app's traffic through the NAT to a server
# behind it (a namespace of the benchmark's own, a documentation address),
# with the trace (the router running: its connection listener, the kernel's
# accounting and time stamps) and without (the router ended, which the app
# outlives, accounting and time stamps off), taking turns in one run. Two
# loads from the app's network namespace: a 1 GiB download (throughput)
# and 2 000 requests each on a new connection (connection rate). Then the
# router's CPU time per 1 000 connections, their ends included. Runs inside
# private mount, network and pid namespaces with a fresh /run.
# usage: bench/network-trace.sh [BUILD_DIR]   (as root; needs curl, nginx)
#   PB_BENCH_RUNS (default 5) turns each.
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
need curl nginx pgrep
need_root "the router needs it"
need_build bin/pb-router rootfs
run_apps_privately
make_workdir nettrace
mkdir -p "$work/data"
ln -s "$build/rootfs" "$work/data/rootfs"
port=17613
subnet=172.18.96.0/24
server=203.0.113.10
connections=2000

# The server's side: its own namespace behind the NAT. Ends of connections
# come a second after their last packet, not two minutes, so the router's
# work for them falls in the run that made them.
sysctl -qw net.ipv4.ip_forward=1 net.netfilter.nf_conntrack_tcp_timeout_time_wait=1
ip netns add bench-inet
on_exit 'ip netns del bench-inet'
ip link add bench-inet type veth peer name eth0 netns bench-inet
ip addr add 198.51.100.1/24 dev bench-inet
ip link set bench-inet up
for line in "link set lo up" "addr add 198.51.100.2/24 dev eth0" "link set eth0 up" \
  "addr add $server/32 dev lo" "route add default via 198.51.100.1"; do
  # shellcheck disable=SC2086 # one ip command per line
  ip -n bench-inet $line
done
ip route add 203.0.113.0/24 via 198.51.100.2
mkdir -p "$work/nginx/html"
truncate -s 1G "$work/nginx/html/big"
echo ok >"$work/nginx/html/small"
# nginx in the server's namespace: start_nginx's configuration, started there.
nginx() { ip netns exec bench-inet /usr/sbin/nginx "$@"; }
start_nginx 1024 "server { listen $server:80; sendfile on; location / { root $work/nginx/html; } }"

trace_on() {
  sysctl -qw net.netfilter.nf_conntrack_acct=1 net.netfilter.nf_conntrack_timestamp=1
  start_router $port $subnet
  [ -e "$work/data/apps/netbench" ] || return 0
  local _
  for _ in $(seq 1 100); do
    if curl -s -u admin:bench "http://127.0.0.1:$port/api/apps" | grep -q '"state":"running"'; then
      # The start's own work (the app's restart, the DNS server's) is let
      # settle, so it does not fall on the timed run.
      sleep 1
      return
    fi
    sleep 0.1
  done
  echo "the app did not start again" >&2
  exit 1
}
trace_off() {
  if [ -n "${router_pid:-}" ] && kill "$router_pid" 2>/dev/null; then
    wait "$router_pid" 2>/dev/null || true
  fi
  router_pid=''
  sysctl -qw net.netfilter.nf_conntrack_acct=0 net.netfilter.nf_conntrack_timestamp=0
}

trace_on
top="$work/src/netbench"
mkdir -p "$top/scripts"
printf '{"id":"netbench","name":"Network bench","version":"1","permissions":["shell"]}' \
  >"$top/manifest.json"
printf '#!/bin/sh\nexec sleep 1000000\n' >"$top/scripts/start.sh"
chmod 755 "$top/scripts/start.sh"
tar -czf "$work/netbench.vpk" -C "$work/src" netbench
for call in "-F pkg=@$work/netbench.vpk http://127.0.0.1:$port/api/install" \
  "-X POST http://127.0.0.1:$port/api/start?app=netbench"; do
  # shellcheck disable=SC2086 # options and URL
  answer=$(curl -s -u admin:bench $call)
  case "$answer" in *'"code":0'*) ;; *) echo "$call: $answer" >&2; exit 1 ;; esac
done

# The loads, from the app's namespace: the path its own traffic takes.
in_app="ip netns exec app-netbench"
download="$in_app curl -sf -o /dev/null http://$server/big"
requests="$in_app curl -sf -o /dev/null -H 'Connection: close' 'http://$server/small?[1-$connections]'"
measure_add download-traced "$download" '[ -n "$router_pid" ] || trace_on'
measure_add download-untraced "$download" trace_off
measure_add connections-traced "$requests" '[ -n "$router_pid" ] || trace_on' '$router_pid'
measure_add connections-untraced "$requests" trace_off
measure_run "${PB_BENCH_RUNS:-5}" 1
measure_ratio download-traced download-untraced
measure_ratio connections-traced connections-untraced

# The router's CPU for connections, their ends (a second later) included;
# 10 000 of them, as the CPU time comes in clock ticks.
trace_on
many=10000
before=$(process_cpu "$router_pid")
eval "${requests/$connections/$many}"
sleep 3
after=$(process_cpu "$router_pid")
awk -v a="$before" -v b="$after" -v n="$many" \
  'BEGIN { printf "router CPU per 1000 connections: %.1f ms\n", (b - a) * 1000000 / n }'
echo "trace lines: $(cat "$work/data/apps/netbench/trace/network.log"* | wc -l)"
