# SPDX-License-Identifier: Apache-2.0
"""The network trace: names an app looks up and connections it makes, recorded from outside
it (the router's DNS server, the kernel's connection tracking) against a fake internet of the
test's own in a namespace behind the router's NAT."""
import json
import os
import subprocess
import time

import pytest
import requests

from helpers import make_package, upload, wait_for
from test_level2 import l2, set_mode  # noqa: F401 (l2 is a fixture)

INET = "pb-test-inet"
WEB = "203.0.113.10"
DNS = "192.0.2.53"
# The link to it; 198.51.100.0/24 is what the level-2 demo app blackholes.
LINK_WORLD, LINK_INET = "192.0.2.1", "192.0.2.2"
# Stands for a LAN host: a private address the test routes to its fake internet.
LAN = "10.99.0.5"


def sh(*argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kw)


@pytest.fixture
def internet(workdir):
    """A namespace with a web server at WEB and a DNS server at DNS answering example.test."""
    subprocess.run(["ip", "netns", "del", INET], capture_output=True)
    sh("ip", "netns", "add", INET)
    sh("ip", "link", "add", "pbt-inet", "type", "veth", "peer", "name", "eth0", "netns", INET)
    sh("ip", "addr", "add", LINK_WORLD + "/28", "dev", "pbt-inet")
    sh("ip", "link", "set", "pbt-inet", "up")
    inet = ["ip", "netns", "exec", INET]
    for line in ["ip link set lo up", f"ip addr add {LINK_INET}/28 dev eth0", "ip link set eth0 up",
                 f"ip addr add {WEB}/32 dev lo", f"ip addr add {DNS}/32 dev lo",
                 f"ip addr add {LAN}/32 dev lo",
                 f"ip route add default via {LINK_WORLD}"]:
        sh(*inet, *line.split())
    for net in ("203.0.113.0/24", DNS + "/32", LAN + "/32"):
        sh("ip", "route", "replace", net, "via", LINK_INET)
    sh("sysctl", "-qw", "net.ipv4.ip_forward=1")
    site = os.path.join(workdir, "site")
    os.makedirs(site)
    with open(os.path.join(site, "index.html"), "w") as f:
        f.write("x" * 5000)
    servers = [
        subprocess.Popen([*inet, "busybox", "httpd", "-f", "-p", "80", "-h", site]),
        subprocess.Popen([*inet, "dnsmasq", "-k", "--conf-file=/dev/null", "--no-hosts",
                          "--no-resolv", "--bind-interfaces", f"--listen-address={DNS}",
                          "--local=/test/", f"--address=/example.test/{WEB}", "--pid-file="]),
    ]
    wait_for(lambda: subprocess.run([*inet, "busybox", "wget", "-q", "-O", "/dev/null",
                                     f"http://{WEB}/"]).returncode == 0, what="the fake web server")
    yield
    for server in servers:
        server.kill()
        server.wait()
    subprocess.run(["ip", "netns", "del", INET], capture_output=True)
    subprocess.run(["ip", "link", "del", "pbt-inet"], capture_output=True)
    for net in ("203.0.113.0/24", DNS + "/32", LAN + "/32"):
        subprocess.run(["ip", "route", "del", net], capture_output=True)


def install_app(router, workdir, app_id, script):
    pkg = make_package(os.path.join(workdir, app_id + ".vpk"),
                       {"manifest.json": json.dumps({"id": app_id, "name": app_id, "version": "1"}),
                        "scripts/start.sh": "#!/bin/sh\n" + script + "\ntouch /data/done\nexec sleep 1000\n"},
                       top=app_id, mode=0o755)
    assert upload(router, pkg)["code"] == 0


def trace(router, app):
    path = os.path.join(router.data_dir, "apps", app, "trace", "network.log")
    if not os.path.exists(path):
        return []
    return [json.loads(line) for line in open(path) if line.strip()]


def report(router, app):
    body = router.get("/api/audit-report", params={"app": app}).json()
    assert body["code"] == 0, body
    return body["data"]


def run_app(router, workdir, app_id, script):
    install_app(router, workdir, app_id, script)
    assert router.api("/api/start", params={"app": app_id})["code"] == 0
    done = os.path.join(router.data_dir, "apps", app_id, "data", "done")
    wait_for(lambda: os.path.exists(done), timeout=30, what=f"{app_id}'s script")


# Each test's apps on a subnet of their own: the world's connection tracking
# outlives a test, and an address reused would inherit what is still open.
def test_names_and_connections_are_recorded_and_flagged(make_router, workdir, internet):
    router = make_router({"PB_DNS_UPSTREAM": DNS, "PB_SUBNET": "172.18.60.0/24"})
    run_app(router, workdir, "fetcher", "wget -q -O /data/page http://example.test/")
    assert os.path.getsize(os.path.join(router.data_dir, "apps", "fetcher", "data", "page")) == 5000

    query = wait_for(lambda: [r for r in trace(router, "fetcher")
                              if r["kind"] == "dns" and r["type"] == "A"], what="the query")[0]
    assert (query["name"], query["answers"], query["answered"]) == ("example.test", [WEB], True)
    network = wait_for(lambda: report(router, "fetcher")["network"]["destinations"], what="report")
    web = [d for d in network if d["destination"] == "example.test" and d.get("connections")]
    assert web and web[0]["addresses"] == [WEB] and web[0]["bytes_in"] > 5000
    assert report(router, "fetcher")["network"]["flags"] == []
    # The page the app shows the reviewer: the destination's row.
    page = router.get("/api/audit-report", params={"app": "fetcher", "format": "html"}).text
    assert "<code>example.test</code>" in page

    # Hard-coded address, DNS straight to another server, a LAN address: each flagged.
    run_app(router, workdir, "prober", f"""
wget -q -O /dev/null http://{WEB}/
nslookup example.test {DNS} >/dev/null
wget -q -O /dev/null http://{LAN}/
""")
    def flags():
        found = {(f["kind"], f["destination"]) for f in report(router, "prober")["network"]["flags"]}
        want = {("hard_coded_address", WEB), ("dns_to_other_server", DNS),
                ("private_range", LAN)}
        return want <= found and found
    found = wait_for(flags, what="the flags")
    assert ("hard_coded_address", LAN) in found
    assert not any(kind == "after_stop" for kind, _ in found)
    cards = router.get("/").text
    assert "目的地" in cards


def router_dns_servers(router):
    """The pids of the DNS servers the router started (its children)."""
    children = open(f"/proc/{router.proc.pid}/task/{router.proc.pid}/children").read().split()
    return [int(pid) for pid in children
            if open(f"/proc/{pid}/cmdline", "rb").read().startswith(b"dnsmasq\0")]


def test_a_dns_server_that_ends_is_started_again(make_router, workdir, internet):
    router = make_router({"PB_DNS_UPSTREAM": DNS, "PB_SUBNET": "172.18.63.0/24"})
    [first] = wait_for(lambda: router_dns_servers(router), what="the DNS server")
    os.kill(first, 9)
    # Started again after the backoff, by the router, and serving the apps.
    again = wait_for(lambda: [p for p in router_dns_servers(router) if p != first],
                     what="the DNS server started again")
    assert "[pb] dns: the server ended (signal: killed)" in router.log()
    run_app(router, workdir, "asker", "nslookup example.test >/data/answer")
    assert WEB in open(os.path.join(router.data_dir, "apps", "asker", "data", "answer")).read()
    wait_for(lambda: [r for r in trace(router, "asker") if r["kind"] == "dns"], what="the query")
    assert router_dns_servers(router) == again
    assert not os.path.exists(f"/proc/{first}"), "the ended server is reaped"


FLOOD = """
import socket, sys
host = sys.argv[1]
for i in range(100000):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # Half to one destination (folded), half spread over many ports (the budget).
    s.sendto(b"x", (host, 9 if i % 2 else 1024 + i % 20000))
    s.close()
"""


def test_a_flood_of_connections_stays_bounded(make_router, workdir, internet):
    router = make_router({"PB_DNS_UPSTREAM": DNS, "PB_SUBNET": "172.18.62.0/24"})
    # Entries of the world's own tracking end a second after their last packet,
    # so the flood's ends come while the test waits.
    timeout = sh("sysctl", "-n", "net.netfilter.nf_conntrack_udp_timeout").stdout.strip()
    sh("sysctl", "-qw", "net.netfilter.nf_conntrack_udp_timeout=1")
    try:
        run_app(router, workdir, "flooder", "")
        # The flood comes from the app's network namespace, with the app's address.
        sh("ip", "netns", "exec", "app-flooder", "python3", "-c", FLOOD, WEB, timeout=120)
    finally:
        sh("sysctl", "-qw", f"net.netfilter.nf_conntrack_udp_timeout={timeout}")
    path = os.path.join(router.data_dir, "apps", "flooder", "trace", "network.log")
    started = time.monotonic()
    assert router.api("/api/apps")["code"] == 0
    assert time.monotonic() - started < 5
    def folded():
        network = report(router, "flooder")["network"]
        return network["folded"] > 1000 and network
    network = wait_for(folded, timeout=60, what="the flood's ends")
    sizes = sum(os.path.getsize(p) for p in (path, path + ".old") if os.path.exists(p))
    assert sizes <= 2 * 1024 * 1024 + 4096
    to_discard = [d for d in network["destinations"] if "udp/9" in d["services"]]
    assert to_discard and to_discard[0]["connections"] > 1000


def test_the_operators_terminal_traffic_is_told_apart(make_router, workdir, internet):
    from test_debug_terminal import Shell, connect, open_terminal

    router = make_router({"PB_DNS_UPSTREAM": DNS, "PB_SUBNET": "172.18.61.0/24"})
    run_app(router, workdir, "quiet", "")
    opened = open_terminal(router, "quiet")
    assert opened["code"] == 0, opened
    shell = Shell(connect(router, opened["data"]["path"]))
    shell.until(rb"\[Proofbed:quiet\] / # ")
    # The shell has no /dev; every line ends in the marker, so a failure shows in the report.
    shell.run(f"wget -q -O /tmp/a http://example.test/; wget -q -O /tmp/b http://{LAN}/;"
              " echo fetched-$((6*7))", "fetched-42")
    shell.ws.close()

    def typed():
        network = report(router, "quiet")["network"]
        rows = {(d["destination"], d["source"]): d for d in network["destinations"]}
        return ("example.test", "terminal") in rows and (LAN, "terminal") in rows and network
    network = wait_for(typed, what="the terminal's connections")
    assert all(d["source"] == "terminal" for d in network["destinations"]), \
        [(d["destination"], d["source"]) for d in network["destinations"]]
    # The operator's doing is never held against the app.
    assert network["flags"] == []
    queries = [r for r in trace(router, "quiet") if r["kind"] == "dns" and r["name"] == "example.test"]
    assert queries and all(q["source"] == "terminal" for q in queries)


def test_a_level2_run_is_recorded_as_the_hosts(l2, workdir, internet):
    router = l2.router()
    pkg = make_package(os.path.join(workdir, "l2net.vpk"), {
        "manifest.json": json.dumps({"name": "l2net", "version": "1",
                                     "permissions": ["shell", "host-network-stack"]}),
        "scripts/start.sh": f"""#!/bin/sh
busybox wget -q -O /dev/null http://{WEB}/
busybox nslookup example.test {DNS} >/dev/null
touch "$APP_PATH/.pkg/app/cache/done"
""",
        "scripts/stop.sh": "#!/bin/sh\n",
        "app/cache/.keep": ""}, top="l2net", mode=0o755)
    assert upload(router, pkg)["code"] == 0
    assert set_mode(router, "l2net", 2, confirm=True)["code"] == 0
    assert router.api("/api/start", params={"app": "l2net"})["code"] == 0
    done = os.path.join(router.data_dir, "apps", "l2net", "native-state", "app-cache", "done")
    wait_for(lambda: os.path.exists(done), timeout=30, what="the host run's script")

    def seen():
        network = report(router, "l2net")["network"]
        web = [d for d in network["destinations"] if d["destination"] == WEB]
        dns = [d for d in network["destinations"] if d["destination"] == DNS]
        return web and dns and network
    network = wait_for(seen, what="the host run's connections")
    web = [d for d in network["destinations"] if d["destination"] == WEB][0]
    assert web["source"] == "host" and web["bytes_in"] > 5000
    # The run's marking rule went with its end, and no undo took it for the app's.
    assert router.api("/api/stop", params={"app": "l2net"})["code"] == 0
    assert "pb-l2-l2net" not in sh("iptables-save", "-t", "mangle").stdout
