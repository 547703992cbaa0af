# SPDX-License-Identifier: Apache-2.0
"""What an app cannot keep or reach: processes past its stop, capabilities
beyond its grant, the router's descriptors, the other apps on the bridge."""
import json
import os
import re
import subprocess

import pytest

from helpers import (CAP_NUMBERS, app_processes, audit_lines, fetch_text, make_package, state, upload,
                     wait_for)

# A start script that leaves a daemon in a session of its own and a double
# fork behind, then ends: the launcher is gone, the two run on.
LEAVER = """#!/bin/sh
busybox setsid sh -c 'while :; do sleep 1; done' </dev/null >/dev/null 2>&1 &
( sh -c 'while :; do sleep 1; done' </dev/null >/dev/null 2>&1 & )
cat /proc/self/status > /data/status
exit 0
"""


def install(router, workdir, app_id, start_sh, **files):
    pkg = make_package(os.path.join(workdir, app_id + ".vpk"),
                       {"manifest.json": json.dumps({"id": app_id, "name": app_id, "version": "1"}),
                        "scripts/start.sh": start_sh, **files}, top=app_id, mode=0o755)
    reply = upload(router, pkg)
    assert reply["code"] == 0, reply
    return reply["data"]["UID"]


def live(pids):
    out = []
    for pid in pids:
        try:
            if open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] != "Z":
                out.append(pid)
        except OSError:
            pass
    return out


def router_socket_holders(router):
    """Names and pids of the processes holding the router's listening socket."""
    out = subprocess.run(["ss", "-Htlnp", f"sport = :{router.port}"], capture_output=True,
                         text=True).stdout
    return sorted(set(re.findall(r'\("([^"]+)",pid=(\d+)', out)))


def test_stop_and_uninstall_end_every_process_of_the_app(router, workdir):
    uid = install(router, workdir, "leaver", LEAVER)
    assert router.api("/api/start", params={"app": "leaver"})["code"] == 0
    wait_for(lambda: state(router, "leaver") == "stopped", what="the start script's end")
    assert len(live(app_processes(uid))) >= 2, "the daemons did not start"
    assert router.api("/api/stop", params={"app": "leaver"}) == {"code": 0, "msg": "ok"}
    assert live(app_processes(uid)) == []

    assert router.api("/api/start", params={"app": "leaver"})["code"] == 0
    wait_for(lambda: len(live(app_processes(uid))) >= 2, what="the daemons")
    assert router.api("/api/uninstall", params={"app": "leaver"})["code"] == 0
    assert live(app_processes(uid)) == []


def test_uid_with_a_live_process_is_not_handed_out(router, workdir):
    first = install(router, workdir, "first", "#!/bin/sh\nexit 0\n")
    # Something of a former app still runs under the next uid.
    stray = subprocess.Popen(["setpriv", f"--reuid={first + 1}", f"--regid={first + 1}", "--clear-groups",
                              "sleep", "300"])
    try:
        wait_for(lambda: app_processes(first + 1), what="the stray process")
        assert install(router, workdir, "second", "#!/bin/sh\nexit 0\n") == first + 2
    finally:
        stray.kill()
        stray.wait()


def test_command_keeps_only_its_granted_capabilities(router, workdir):
    install(router, workdir, "leaver", LEAVER)
    assert router.api("/api/start", params={"app": "leaver"})["code"] == 0
    status_file = os.path.join(router.data_dir, "apps", "leaver", "data", "status")
    wait_for(lambda: os.path.exists(status_file) and "CapBnd" in open(status_file).read(),
             what="the status read inside the sandbox")
    caps = {line.split(":")[0]: int(line.split()[1], 16)
            for line in open(status_file).read().splitlines() if line.startswith("Cap")}
    start = audit_lines(router, "leaver")[0]
    granted = sum(1 << CAP_NUMBERS[c] for c in start["caps"])
    assert caps == {"CapInh": granted, "CapPrm": granted, "CapEff": granted, "CapBnd": granted,
                    "CapAmb": granted}, {k: hex(v) for k, v in caps.items()}


def test_no_router_descriptor_reaches_an_app(router, workdir):
    uid = install(router, workdir, "sleeper", "#!/bin/sh\nexec sleep 300\n")
    assert router.api("/api/start", params={"app": "sleeper"})["code"] == 0
    wait_for(lambda: live(app_processes(uid)), what="the app")
    holders = router_socket_holders(router)
    assert holders and all(name == "pb-router" for name, _ in holders), holders
    for pid in live(app_processes(uid)):
        for fd in os.listdir(f"/proc/{pid}/fd"):
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            assert not target.startswith("socket:"), (pid, fd, target)


@pytest.fixture
def plain_bridge():
    """Bridged frames kept out of the firewall, as on a router without br_netfilter: there the
    network's MASQUERADE would break app-to-app traffic by accident and hide the fault."""
    knob = "/proc/sys/net/bridge/bridge-nf-call-iptables"
    before = open(knob).read() if os.path.exists(knob) else None
    if before is not None:
        open(knob, "w").write("0")
    yield
    if before is not None:
        open(knob, "w").write(before)


def test_apps_on_the_bridge_cannot_reach_each_other(router, workdir, plain_bridge):
    install(router, workdir, "server", "#!/bin/sh\nmkdir -p /data/www\necho served > /data/www/index.html\n"
            "exec busybox httpd -f -p 8080 -h /data/www\n")
    assert router.api("/api/start", params={"app": "server"})["code"] == 0
    server_ip = router.api("/api/apps")["data"]["server"]["ip"]
    get = "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | busybox nc -w 3"
    probe = (f"#!/bin/sh\n"
             f"{get} {server_ip} 8080 > /data/peer 2>&1\n"
             f"{get} 172.18.50.1 {router.port} > /data/gateway 2>&1\n"
             f"echo done > /data/result\n")
    install(router, workdir, "client", probe)
    # The gateway reaches the server: it is up before the client tries.
    wait_for(lambda: fetch_text(f"http://{server_ip}:8080/") == "served\n", what="the server app")
    assert router.api("/api/start", params={"app": "client"})["code"] == 0
    result = os.path.join(router.data_dir, "apps", "client", "data", "result")
    wait_for(lambda: os.path.exists(result) and "done" in open(result).read(), timeout=30,
             what="the client's probes")
    data = os.path.join(router.data_dir, "apps", "client", "data")
    assert "served" not in open(os.path.join(data, "peer")).read(), "one app fetched another app's page"
    gateway = open(os.path.join(data, "gateway")).read()
    assert gateway.startswith("HTTP/1.1 401"), gateway
