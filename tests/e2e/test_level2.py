# SPDX-License-Identifier: Apache-2.0
"""Runtime level 2: the l2demo app runs natively, its host changes are undone.

The host directory /<id> sits at the root of the file system, which the test
world does not cover with an overlay of its own. So the router runs chrooted
into an overlay of / kept by a holder process in a private mount namespace:
/l2demo lands in a throwaway layer, while /etc, /usr, /var, /run, /tmp and
the network stay those of the test world.
"""
import json
import os
import re
import signal
import subprocess
import time

import pytest
import requests

from helpers import BIN, EXAMPLES, Router, make_package, prepare_data_dir, require_world, upload, wait_for

HOST_CAPS = ["HOST_ROOT", "HOST_NETWORK", "HOST_DEVICES"]
RUN_ID = re.compile(r"^\d{8}T\d{6}\.\d{9}Z$")

HOLDER = r"""
set -e
layer=$1
mount -t tmpfs pb-l2-root /srv
mkdir -p /srv/root "$layer/upper" "$layer/work"
mount -t overlay pb-l2-root -o "lowerdir=/,upperdir=$layer/upper,workdir=$layer/work" /srv/root
for top in proc sys dev etc usr var run tmp; do
  mount --rbind "/$top" "/srv/root/$top"
done
echo ready
exec sleep infinity
"""


class RootedWorld:
    """The overlay root the routers of one test share."""

    def __init__(self, layer):
        self.proc = subprocess.Popen(["unshare", "--mount", "sh", "-c", HOLDER, "holder", layer],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        assert line == "ready", "overlay root could not be set up"

    def path(self, p):
        """A path of the routers' root as seen from the test."""
        return f"/proc/{self.proc.pid}/root/srv/root{p}"

    def close(self):
        self.proc.kill()
        self.proc.wait()


class RootedRouter(Router):
    def __init__(self, world, data_dir, env_overrides=None):
        super().__init__(data_dir, env_overrides)
        self.world = world

    def start(self, wait=True):
        self.log_file = open(self.log_path, "ab")
        self.proc = subprocess.Popen(
            ["nsenter", f"--mount=/proc/{self.world.proc.pid}/ns/mnt", "chroot", "/srv/root",
             os.path.join(BIN, "pb-router")],
            env=self.env, stdout=self.log_file, stderr=subprocess.STDOUT)
        if wait:
            self.wait_listening()
        return self


def utc(text):
    """An RFC 3339 UTC time with up to nine fraction digits, as a sortable pair."""
    m = re.match(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d{1,9}))?Z$", text)
    assert m, text
    return m[1], int((m[2] or "0").ljust(9, "0"))


def app_processes(app):
    """Live processes of the app's package (zombies left to the world's init count as gone)."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        if f"/{app}/.pkg/".encode() in cmdline(entry).replace(b"\0", b" "):
            pids.append(int(entry))
    return pids


def alive(pid):
    try:
        stat = open(f"/proc/{pid}/stat").read()
    except OSError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


def cmdline(pid):
    try:
        return open(f"/proc/{pid}/cmdline", "rb").read()
    except OSError:
        return b""


def comm(pid):
    try:
        return open(f"/proc/{pid}/comm").read().strip()
    except OSError:
        return ""


def run_cmd(*argv):
    return subprocess.run(argv, capture_output=True, text=True).stdout


def clean_world():
    for pid in app_processes("l2demo"):
        os.kill(pid, signal.SIGKILL)
    while "900:" in run_cmd("ip", "rule"):
        subprocess.run(["ip", "rule", "del", "pref", "900"], capture_output=True)
    subprocess.run(["ip", "route", "flush", "table", "100"], capture_output=True)
    for table in ("mangle", "nat", "filter"):
        subprocess.run(["iptables", "-t", table, "-D", "PREROUTING", "-j", "L2DEMO"], capture_output=True)
        subprocess.run(["iptables", "-t", table, "-F", "L2DEMO"], capture_output=True)
        subprocess.run(["iptables", "-t", table, "-X", "L2DEMO"], capture_output=True)
    if os.path.exists("/etc/l2demo.conf"):
        os.remove("/etc/l2demo.conf")


@pytest.fixture
def l2(workdir, dev_keys):
    """Factory of routers in the shared overlay root: l2.router(data_dir=None)."""
    require_world()
    clean_world()
    world = RootedWorld(os.path.join(workdir, "l2layer"))
    routers = []

    class Factory:
        def __init__(self):
            self.world = world

        def router(self, data_dir=None, start=True):
            data = data_dir or os.path.join(workdir, f"data{len(routers)}")
            prepare_data_dir(data, dev_keys)
            r = RootedRouter(world, data)
            routers.append(r)
            return r.start() if start else r

    yield Factory()
    for r in routers:
        r.kill()
    clean_world()
    # The app namespaces were mounted in the routers' mount namespace only.
    for line in run_cmd("ip", "netns", "list").splitlines():
        name = line.split()[0] if line.split() else ""
        if name.startswith("app-"):
            subprocess.run(["nsenter", f"--mount=/proc/{world.proc.pid}/ns/mnt", "ip", "netns", "del", name],
                           capture_output=True)
    world.close()


def install_l2demo(router):
    reply = upload(router, os.path.join(EXAMPLES, "l2demo.vpk"))
    assert reply["code"] == 0, reply
    assert reply["data"]["AppID"] == "l2demo"


def set_mode(router, app, mode, confirm=None, raw=None):
    body = {"app": app, "mode": mode}
    if confirm is not None:
        body["confirm"] = confirm
    kw = {"data": raw} if raw is not None else {"json": body}
    return router.api("/api/runtime-mode", method="POST", **kw)


def record(router, app):
    return router.api("/api/apps")["data"][app]


def current_run(router, app):
    app_dir = os.path.join(router.data_dir, "apps", app)
    run_id = open(os.path.join(app_dir, "l2-current")).read().strip()
    run_dir = os.path.join(app_dir, "l2-runs", run_id)
    return run_dir, json.load(open(os.path.join(run_dir, "run.json")))


def start_l2demo(router):
    assert set_mode(router, "l2demo", 2, confirm=True)["code"] == 0
    assert router.api("/api/start", params={"app": "l2demo"}) == {"code": 0, "msg": "ok"}
    pid_file = os.path.join(router.data_dir, "apps", "l2demo", "native-state", "app-cache", "daemon.pid")
    wait_for(lambda: os.path.exists(pid_file) and open(pid_file).read().strip(), what="daemon.pid")
    wait_for(lambda: "L2DEMO" in run_cmd("iptables-save"), what="the app's chain")
    return int(open(pid_file).read())


def test_runtime_mode_refusals(l2):
    router = l2.router()
    install_l2demo(router)
    assert router.get("/api/runtime-mode").status_code == 405
    assert set_mode(router, "l2demo", 0, raw="{nope") == {"code": 2, "msg": "invalid json"}
    assert set_mode(router, "l2demo", 0, raw='{"app":"l2demo","mode":"2"}')["code"] == 2
    assert set_mode(router, "l2demo", 0, raw="x" * 5000)["code"] == 2
    for app in ("L2demo", "nope", "l2demo-with-a-long-id"):
        assert set_mode(router, app, 1) == {"code": 3, "msg": "app not found"}, app
    for mode in (3, -1):
        assert set_mode(router, "l2demo", mode) == {"code": 4, "msg": "mode must be 0, 1, or 2"}
    for confirm in (None, False):
        assert set_mode(router, "l2demo", 2, confirm=confirm) == {
            "code": 7, "msg": "L2 confirmation required: risk equals native VPK execution on the host"}
    assert record(router, "l2demo")["runtime_mode"] == 0

    assert set_mode(router, "l2demo", 2, confirm=True) == {
        "code": 0, "msg": "ok", "data": {"app": "l2demo", "l2_confirmed": True, "runtime_mode": 2}}
    assert record(router, "l2demo")["l2_confirmed"] is True
    assert set_mode(router, "l2demo", 1, confirm=True)["data"] == {
        "app": "l2demo", "l2_confirmed": False, "runtime_mode": 1}
    assert "l2_confirmed" not in record(router, "l2demo")

    assert router.api("/api/l2-monitor") == {"code": 0, "msg": "ok", "data": None}
    assert router.api("/api/l2-monitor", params={"app": "l2demo"}) == {"code": 2, "msg": "no L2 run recorded"}
    assert router.api("/api/l2-monitor", params={"app": "../x"}) == {"code": 1, "msg": "invalid app"}


def test_native_run_is_recorded_and_undone(l2):
    router = l2.router()
    install_l2demo(router)
    daemon = start_l2demo(router)
    assert set_mode(router, "l2demo", 1) == {"code": 6, "msg": "stop the app before changing runtime mode"}
    assert record(router, "l2demo")["state"] == "running"

    # The host directory: marker and five links.
    host = l2.world.path("/l2demo")
    app_dir = os.path.join(router.data_dir, "apps", "l2demo")
    version_dir = os.path.join(app_dir, "v1.0.0")
    assert open(os.path.join(host, ".proofbed-l2")).read() == "l2demo\n"
    assert os.stat(os.path.join(host, ".proofbed-l2")).st_mode & 0o777 == 0o600
    links = {name: os.readlink(os.path.join(host, name)) for name in sorted(os.listdir(host))
             if os.path.islink(os.path.join(host, name))}
    state = os.path.join(app_dir, "native-state")
    assert links == {".pkg": version_dir, "cache": state + "/app-cache", "config": state + "/app-config",
                     "data": state + "/app-data", "log": state + "/pkg-log"}
    mounts = open(f"/proc/{router.proc.pid}/mountinfo").read()
    for point in ("app/data", "app/cache", "app/config", "log"):
        assert f" {version_dir}/{point} " in mounts, point

    # The run record and its before-snapshots.
    run_dir, run = current_run(router, "l2demo")
    assert RUN_ID.match(run["run_id"]) and run_dir.endswith("/l2-runs/" + run["run_id"])
    assert run["state"] == "running" and run["launcher_pid"] > 0
    assert run["stopped_at"] == "0001-01-01T00:00:00Z" and run["snapshot_dir"] == run_dir
    assert "restore_actions" not in run and "processes" not in run
    befores = sorted(n for n in os.listdir(run_dir) if n.endswith(".before"))
    assert befores == [n + ".before" for n in sorted(
        ["ip-rule", "ip-route-all", "iptables", "ip6tables", "nft", "ip-link", "modules", "files"])]
    assert os.stat(run_dir).st_mode & 0o777 == 0o700
    assert os.stat(os.path.join(run_dir, "files.before")).st_mode & 0o777 == 0o600
    monitor = router.api("/api/l2-monitor", params={"app": "l2demo"})
    assert monitor["code"] == 0 and monitor["data"]["run_id"] == run["run_id"]
    assert [r["run_id"] for r in router.api("/api/l2-monitor")["data"]] == [run["run_id"]]

    audit = [json.loads(l) for l in open(os.path.join(app_dir, "data", "pb-audit.log"))]
    start = audit[-1]
    script = "/l2demo/.pkg/scripts/start.sh"
    assert (start["type"], start["launcher"], start["cmd"], start["args"], start["caps"]) == (
        "start", "host-native", script, [script], HOST_CAPS)

    # The script ended; its recorded daemon keeps the app running.
    wait_for(lambda: "HOST_IP=127.0.0.1" in open(os.path.join(app_dir, "app.stdout.log")).read(),
             what="the start script's output")
    time.sleep(0.5)
    assert record(router, "l2demo")["state"] == "running"
    assert alive(daemon)
    helpers = [p for p in app_processes("l2demo") if p != daemon]
    assert "900:\tfrom all lookup 100" in run_cmd("ip", "rule")
    assert "198.51.100.0/24" in run_cmd("ip", "route", "show", "table", "100")

    assert router.api("/api/stop", params={"app": "l2demo"}) == {"code": 0, "msg": "ok"}
    assert record(router, "l2demo")["state"] == "stopped"
    _, run = current_run(router, "l2demo")
    assert run["state"] == "stopped" and utc(run["stopped_at"]) > utc(run["started_at"])
    assert set(helpers) <= set(run["processes"])
    assert "900:\tfrom all lookup 100" in run["added_rules"]
    assert "blackhole 198.51.100.0/24 table 100" in run["added_routes"]
    assert run["added_chains"] == ["L2DEMO"]
    assert any(c.startswith("/etc/l2demo.conf\t") for c in run["file_changes"])
    actions = run["restore_actions"]
    for text in ("ip rule del pref 900 from all lookup 100", "ip route flush table 100",
                 "iptables -t mangle delete chain L2DEMO"):
        assert text in actions, actions
    assert [a for a in actions if a.startswith("SIGTERM")] == [f"SIGTERM pid={p}" for p in sorted(
        run["processes"], key=str)]
    assert os.path.exists(os.path.join(state, "app-data", "stopped-at")), "stop script did not run"

    assert "900:" not in run_cmd("ip", "rule")
    assert run_cmd("ip", "route", "show", "table", "100").strip() == ""
    assert "L2DEMO" not in run_cmd("iptables-save")
    assert not alive(daemon) and not [p for p in app_processes("l2demo") if alive(p)]
    mounts = open(f"/proc/{router.proc.pid}/mountinfo").read()
    assert f" {version_dir}/app/data " not in mounts
    assert os.path.exists(os.path.join(host, ".proofbed-l2"))

    # A second start makes a second run; uninstall removes the managed directory.
    first_id = run["run_id"]
    start_l2demo(router)
    assert current_run(router, "l2demo")[1]["run_id"] > first_id
    assert router.api("/api/uninstall", params={"app": "l2demo"})["code"] == 0
    assert not os.path.exists(host)
    assert "900:" not in run_cmd("ip", "rule")


def test_native_run_is_in_the_exec_trace_as_the_hosts(l2):
    router = l2.router()
    install_l2demo(router)
    start_l2demo(router)
    _, run = current_run(router, "l2demo")
    trace_path = os.path.join(router.data_dir, "apps", "l2demo", "trace", "exec-host.log")

    def entries():
        lines = [json.loads(line) for line in open(trace_path)] if os.path.exists(trace_path) else []
        return [e for e in lines if "pid" in e]

    def traced(argv):
        return [e for e in entries() if e["argv"] == argv]
    script = "/l2demo/.pkg/scripts/start.sh"
    helper = ["/bin/sh", "/l2demo/.pkg/app/bin/daemon.sh", "helper"]
    wait_for(lambda: traced(["busybox", "ip", "link"]) and traced(helper), what="the host run's execs")
    # The script is the launcher itself, from its first instruction on, and the
    # daemon that left its session is seen like the rest.
    first = traced(["/bin/sh", script])[0]
    assert (first["pid"], first["session"]) == (run["launcher_pid"], run["launcher_pid"]), first
    assert {e["source"] for e in entries()} == {"host"}
    assert traced(["setsid", *helper[1:]]) and traced(helper)[0]["exe"] is not None
    assert traced(["busybox", "ip", "link"])[0]["exe"].endswith("busybox")
    # The tracer is nothing the stop's scan of the app's processes finds.
    tracers = [int(p) for p in os.listdir("/proc") if p.isdigit() and comm(p) == "pb-exec-trace"]
    assert tracers and not [p for p in tracers if b"/l2demo/.pkg/" in cmdline(p)]

    # On the host the trace is the record: what the run ran is listed, and
    # there is no shim it could have gone around.
    doc = router.get("/api/audit-report", params={"app": "l2demo"}).json()["data"]
    assert not [t for t in doc["audit_divergence"] if t.startswith("bypass")], \
        doc["audit_divergence"]
    assert [t for t in doc["host_commands"] if t.startswith("`ip link` ran on the host at")], \
        doc["host_commands"]

    assert router.api("/api/stop", params={"app": "l2demo"}) == {"code": 0, "msg": "ok"}
    _, run = current_run(router, "l2demo")
    # Whatever the stop killed had been written: the helper's last loop is there.
    assert traced(["sleep", "1"])
    assert not set(tracers) & set(run["processes"])
    wait_for(lambda: not [p for p in tracers if alive(p)], what="the tracer to end with the app")


def test_crashed_router_finishes_the_run_at_next_start(l2, workdir):
    router = l2.router()
    install_l2demo(router)
    daemon = start_l2demo(router)
    run_dir, crashed = current_run(router, "l2demo")
    leftovers = app_processes("l2demo")
    router.kill(signal.SIGKILL)
    assert alive(daemon)

    again = l2.router(data_dir=router.data_dir)
    finished = json.load(open(os.path.join(run_dir, "run.json")))
    assert finished["state"] == "stopped"
    assert "ip rule del pref 900 from all lookup 100" in finished["restore_actions"]
    assert "iptables -t mangle delete chain L2DEMO" in finished["restore_actions"]
    assert f"SIGTERM pid={daemon}" in finished["restore_actions"]
    assert set(leftovers) <= {int(a.split("=")[1]) for a in finished["restore_actions"]
                              if a.startswith("SIGTERM")}
    assert not alive(daemon)
    # The boot start restarts the enabled app afterwards, with a run of its own.
    _, current = current_run(again, "l2demo")
    assert current["run_id"] != crashed["run_id"]
    assert utc(finished["stopped_at"]) < utc(current["started_at"])
    assert record(again, "l2demo")["state"] == "running"


def test_host_directory_of_someone_else_is_left_alone(l2):
    router = l2.router()
    install_l2demo(router)
    assert set_mode(router, "l2demo", 2, confirm=True)["code"] == 0
    host = l2.world.path("/l2demo")
    os.makedirs(host)
    open(os.path.join(host, "keep"), "w").write("mine\n")
    refused = {"code": 1, "msg": "host path /l2demo already exists and is not managed by Proofbed"}
    assert router.api("/api/start", params={"app": "l2demo"}) == refused
    assert os.listdir(host) == ["keep"]
    open(os.path.join(host, ".proofbed-l2"), "w").write("other\n")
    assert router.api("/api/start", params={"app": "l2demo"}) == refused
    assert sorted(os.listdir(host)) == [".proofbed-l2", "keep"]
    assert open(os.path.join(host, ".proofbed-l2")).read() == "other\n"
    _, run = current_run(router, "l2demo")
    assert run["state"] == "starting"
    assert record(router, "l2demo")["state"] == "installed"
    assert "900:" not in run_cmd("ip", "rule")

    assert router.api("/api/uninstall", params={"app": "l2demo"})["code"] == 0
    assert sorted(os.listdir(host)) == [".proofbed-l2", "keep"]

    # A regular file in the way cannot become the host directory.
    install_l2demo(router)
    set_mode(router, "l2demo", 2, confirm=True)
    os.remove(os.path.join(host, "keep"))
    os.remove(os.path.join(host, ".proofbed-l2"))
    os.rmdir(host)
    open(host, "w").write("file\n")
    assert router.api("/api/start", params={"app": "l2demo"}) == {
        "code": 1, "msg": "create native host path: mkdir /l2demo: file exists"}
    assert open(host).read() == "file\n"


def test_global_level_switch_stops_every_app(l2, workdir):
    router = l2.router()
    install_l2demo(router)
    other = make_package(os.path.join(workdir, "other.vpk"),
                         {"manifest.json": json.dumps({"name": "other", "version": "1"}),
                          "scripts/start.sh": "#!/bin/sh\nexit 3\n"}, top="other", mode=0o755)
    assert upload(router, other)["code"] == 0
    assert router.api("/api/runtime-level")["data"] == {"max_level": 2, "mixed": False, "runtime_level": 0}
    set_mode(router, "other", 1)
    assert router.api("/api/runtime-level")["data"]["mixed"] is True
    daemon = start_l2demo(router)

    level = lambda body: router.api("/api/runtime-level", method="POST", data=body)
    assert level('{"level": 3}') == {"code": 3, "msg": "level must be 0, 1, or 2"}
    assert level("{broken")["code"] == 2
    put = requests.put(router.url + "/api/runtime-level", auth=router.auth, timeout=30)
    assert put.json() == {"code": 1, "msg": "method not allowed"}
    reply = level('{"level": 2}')
    assert reply == {"code": 0, "msg": "all applications stopped and set to L2",
                     "data": {"results": {"l2demo": "ok", "other": "ok"}, "runtime_level": 2}}
    for app in ("l2demo", "other"):
        rec = record(router, app)
        assert (rec["runtime_mode"], rec.get("l2_confirmed"), rec["state"]) == (2, True, "stopped"), app
    assert not alive(daemon)
    assert current_run(router, "l2demo")[1]["state"] == "stopped"
    assert "900:" not in run_cmd("ip", "rule")
    assert router.api("/api/runtime-level")["data"] == {"max_level": 2, "mixed": False, "runtime_level": 2}

    # A start script that fails at once, leaving nothing running: "failed".
    assert router.api("/api/start", params={"app": "other"})["code"] == 0
    wait_for(lambda: record(router, "other")["state"] == "failed", what="the failed state")


def test_stop_script_that_never_ends_is_killed(l2, workdir):
    router = l2.router()
    pkg = make_package(os.path.join(workdir, "slowstop.vpk"),
                       {"manifest.json": json.dumps({"name": "slowstop", "version": "1"}),
                        "scripts/start.sh": "#!/bin/sh\nexit 0\n",
                        "scripts/stop.sh": "#!/bin/sh\nexec sleep 1000\n"}, top="slowstop", mode=0o755)
    assert upload(router, pkg)["code"] == 0
    assert set_mode(router, "slowstop", 2, confirm=True)["code"] == 0
    assert router.api("/api/start", params={"app": "slowstop"})["code"] == 0
    # Nothing recorded keeps running: the script's success makes the app "stopped".
    wait_for(lambda: record(router, "slowstop")["state"] == "stopped", what="the stopped state")

    began = time.time()
    assert router.api("/api/stop", method="POST", params={"app": "slowstop"}) == {"code": 0, "msg": "ok"}
    assert 60 <= time.time() - began < 90
    assert "stop script of slowstop still running after 60s; killed" in router.log()
    assert current_run(router, "slowstop")[1]["state"] == "stopped"
    assert not [p for p in os.listdir("/proc") if p.isdigit() and alive(p)
                and cmdline(p) == b"sleep\x001000\x00"]


def test_script_that_cannot_start_fails_the_run(l2, workdir):
    router = l2.router()
    pkg = make_package(os.path.join(workdir, "nostart.vpk"),
                       {"manifest.json": json.dumps({"name": "nostart", "version": "1"})}, top="nostart")
    assert upload(router, pkg)["code"] == 0
    assert set_mode(router, "nostart", 2, confirm=True)["code"] == 0
    reply = router.api("/api/start", params={"app": "nostart"})
    assert reply["code"] == 1 and reply["msg"].startswith("start host native: ")
    _, run = current_run(router, "nostart")
    assert run["state"] == "failed" and run["errors"] == [reply["msg"][len("start host native: "):]]
    assert "launcher_pid" not in run
    assert record(router, "nostart")["state"] == "installed"


# An app named after a built-in chain's stem ("OUT" of OUTPUT and
# POSTROUTING) that adds a rule at the preference of the host's own
# "from all lookup main", chains of its own and a daemon it does not record.
OUT_START = """#!/bin/sh
ip rule add pref 32766 lookup 100
iptables -t nat -N OUT
iptables -t nat -A PREROUTING -j OUT
iptables -t mangle -N OUT_MARK
"$APP_PATH/.pkg/app/bin/daemon.sh" </dev/null >/dev/null 2>&1 &
[ -e "$APP_PATH/data/record-daemon" ] && echo $! > "$APP_PATH/cache/d.pid"
echo started
exit 0
"""
OUT_DAEMON = "#!/bin/sh\nwhile :; do sleep 1; done\n"
HOST_RULES = [("filter", ["-A", "OUTPUT", "-d", "203.0.113.7", "-j", "ACCEPT"]),
              ("nat", ["-A", "POSTROUTING", "-d", "203.0.113.8", "-j", "RETURN"]),
              ("nat", ["-A", "OUTPUT", "-d", "203.0.113.9", "-j", "RETURN"])]


@pytest.fixture
def out_app(l2, workdir):
    """The `out` app installed at level 2, with host rules and a host chain OUT_HOST in place."""
    router = l2.router()
    pkg = make_package(os.path.join(workdir, "out.vpk"),
                       {"manifest.json": json.dumps({"name": "out", "version": "1"}),
                        "scripts/start.sh": OUT_START, "app/bin/daemon.sh": OUT_DAEMON},
                       top="out", mode=0o755)
    assert upload(router, pkg)["code"] == 0
    assert set_mode(router, "out", 2, confirm=True)["code"] == 0
    for table, rule in HOST_RULES:
        subprocess.run(["iptables", "-t", table] + rule, check=True)
    subprocess.run(["iptables", "-N", "OUT_HOST"], check=True)
    yield router
    for pid in app_processes("out"):
        os.kill(pid, signal.SIGKILL)
    while "32766:\tfrom all lookup 100" in run_cmd("ip", "rule"):
        subprocess.run(["ip", "rule", "del", "pref", "32766", "lookup", "100"], capture_output=True)
    for table, rule in HOST_RULES:
        subprocess.run(["iptables", "-t", table, "-D"] + rule[1:], capture_output=True)
    subprocess.run(["iptables", "-t", "nat", "-D", "PREROUTING", "-j", "OUT"], capture_output=True)
    for table, chain in (("nat", "OUT"), ("mangle", "OUT_MARK"), ("filter", "OUT_HOST")):
        subprocess.run(["iptables", "-t", table, "-F", chain], capture_output=True)
        subprocess.run(["iptables", "-t", table, "-X", chain], capture_output=True)


def start_out(router):
    assert router.api("/api/start", params={"app": "out"}) == {"code": 0, "msg": "ok"}
    wait_for(lambda: "OUT_MARK" in run_cmd("iptables-save") and app_processes("out"),
             what="the app's chains and daemon")


def host_untouched():
    rules, saved = run_cmd("ip", "rule"), run_cmd("iptables-save")
    assert "32766:\tfrom all lookup main" in rules, rules
    assert "32766:\tfrom all lookup 100" not in rules, rules
    for line in ("-A OUTPUT -d 203.0.113.7/32 -j ACCEPT", "-A POSTROUTING -d 203.0.113.8/32 -j RETURN",
                 "-A OUTPUT -d 203.0.113.9/32 -j RETURN", "-A POSTROUTING -s 172.18.50.0/24 -j MASQUERADE",
                 ":OUT_HOST - "):
        assert line in saved, (line, saved)
    for chain in (":OUT ", ":OUT_MARK "):
        assert chain not in saved, saved
    assert not [p for p in app_processes("out") if alive(p)]


def test_undo_leaves_the_hosts_rules_and_chains(out_app):
    router = out_app
    start_out(router)
    assert router.api("/api/stop", params={"app": "out"}) == {"code": 0, "msg": "ok"}
    host_untouched()
    _, run = current_run(router, "out")
    assert sorted(run["added_chains"]) == ["OUT", "OUT_MARK"]
    assert "ip rule del pref 32766 from all lookup 100" in run["restore_actions"], run["restore_actions"]


def test_one_open_run_at_a_time(out_app):
    router = out_app
    start_out(router)
    first = current_run(router, "out")[1]["run_id"]
    wait_for(lambda: record(router, "out")["state"] == "stopped", what="the script's end")
    # The script is gone and the state reads "stopped", but the run is open.
    assert current_run(router, "out")[1]["state"] == "running"

    # A second start finishes the open run before beginning its own.
    start_out(router)
    assert current_run(router, "out")[1]["run_id"] > first
    first_run = os.path.join(router.data_dir, "apps", "out", "l2-runs", first, "run.json")
    assert json.load(open(first_run))["state"] == "stopped"
    assert run_cmd("ip", "rule").count("lookup 100") == 1

    # Leaving level 2 finishes the open run: rules, chains and daemon go.
    wait_for(lambda: record(router, "out")["state"] == "stopped", what="the script's end")
    assert set_mode(router, "out", 0)["code"] == 0
    assert current_run(router, "out")[1]["state"] == "stopped"
    host_untouched()


def test_running_level2_app_is_not_started_twice(out_app):
    router = out_app
    os.makedirs(os.path.join(router.data_dir, "apps", "out", "native-state", "app-data", "record-daemon"))
    start_out(router)
    run = current_run(router, "out")[1]
    wait_for(lambda: not alive(run["launcher_pid"]), what="the script's end")
    time.sleep(0.3)
    assert record(router, "out")["state"] == "running"
    assert router.api("/api/start", params={"app": "out"}) == {
        "code": 1, "msg": "app out is already running; stop it first"}
    assert current_run(router, "out")[1]["run_id"] == run["run_id"]
    assert router.api("/api/stop", params={"app": "out"})["code"] == 0
    host_untouched()
