# SPDX-License-Identifier: Apache-2.0
"""Running apps in their sandboxes: start, stop, boot start, audit records."""
import os
import signal
import subprocess
import time

from helpers import (CAP_NUMBERS, EXAMPLES, app_processes, audit_lines, fetch_text, state, upload,
                     wait_for)

ALL_CAPS = ("CHOWN,DAC_OVERRIDE,FOWNER,FSETID,KILL,SETGID,SETUID,SETPCAP,NET_RAW,SYS_CHROOT,"
            "NET_ADMIN,NET_BROADCAST,NET_BIND_SERVICE,SYS_TTY_CONFIG,SYS_ADMIN").split(",")

def test_sandboxed_web_app_runs_isolated_and_audited(webdemo):
    router = webdemo
    assert state(router, "webdemo") == "running"
    body = wait_for(lambda: fetch_text("http://172.18.50.11:8080/"), what="the app's web port")
    assert body == "hello from webdemo\n"

    data_dir = os.path.join(router.data_dir, "apps", "webdemo", "data")
    assert os.stat(os.path.join(data_dir, "started-at")).st_uid == 1001
    pids = app_processes(1001)
    assert pids, "no process runs as the app's uid on the host"
    status = open(f"/proc/{pids[0]}/status").read()
    cap_amb = int(next(l for l in status.splitlines() if l.startswith("CapAmb")).split()[1], 16)
    assert cap_amb == sum(1 << CAP_NUMBERS[c] for c in ALL_CAPS)
    uid_map = open(f"/proc/{pids[0]}/uid_map").read().split()
    assert uid_map[:2] == ["0", "1001"]

    records = wait_for(lambda: [r for r in audit_lines(router, "webdemo") if r.get("cmd") == "ip"],
                       what="shim records")
    start = audit_lines(router, "webdemo")[0]
    assert list(start) == sorted(start)
    assert start["type"] == "start" and start["tested_level"] == 2 and start["launcher"] == "ip"
    assert start["caps"] == ALL_CAPS and start["cmd"] == "/scripts/start.sh"
    assert start["args"][:3] == ["netns", "exec", "app-webdemo"] and start["args"][-1] == "/scripts/start.sh"
    by_cmd = {r["cmd"]: r for r in audit_lines(router, "webdemo") if r.get("type") != "start"}
    assert by_cmd["iptables"]["result"] == "faked"
    assert by_cmd["iptables"]["reason"] == "references host resource (POSTROUTING)"
    assert by_cmd["reboot"]["result"] == "faked"
    assert by_cmd["mkfs"]["result"] == "blocked" and by_cmd["mkfs"]["exit"] == 1
    assert records[0]["result"] == "executed"

    assert router.api("/api/stop", params={"app": "webdemo"}) == {"code": 0, "msg": "ok"}
    assert state(router, "webdemo") == "stopped"
    app_dir = os.path.join(router.data_dir, "apps", "webdemo")
    assert not os.path.exists(os.path.join(app_dir, "app.pid"))
    mounts = open("/proc/self/mountinfo").read()
    assert os.path.join(app_dir, "merged") not in mounts
    wait_for(lambda: not app_processes(1001), what="the app's processes to end")


def test_stale_pid_of_another_process_is_not_signalled(webdemo):
    router = webdemo
    router.api("/api/stop", params={"app": "webdemo"})
    bystander = subprocess.Popen(["sleep", "300"])
    try:
        pid_file = os.path.join(router.data_dir, "apps", "webdemo", "app.pid")
        open(pid_file, "w").write(str(bystander.pid))
        assert router.api("/api/stop", params={"app": "webdemo"})["code"] == 0
        assert bystander.poll() is None
        assert not os.path.exists(pid_file)
    finally:
        bystander.kill()


def test_second_start_is_refused_while_running(webdemo):
    reply = webdemo.api("/api/start", params={"app": "webdemo"})
    assert reply["code"] == 1 and "already running" in reply["msg"]
    assert webdemo.api("/api/start", params={"app": "nope"}) == {
        "code": 1, "msg": "app not installed: nope"}


def test_audit_log_link_is_not_written_through(webdemo):
    router = webdemo
    router.api("/api/stop", params={"app": "webdemo"})
    victim = "/tmp/host-file"
    open(victim, "w").write("host data\n")
    log = os.path.join(router.data_dir, "apps", "webdemo", "data", "pb-audit.log")
    os.remove(log)
    os.symlink(victim, log)
    router.api("/api/start", params={"app": "webdemo"})
    assert open(victim).read() == "host data\n"
    assert os.stat(victim).st_uid == 0


def test_native_layout_daemon_keeps_app_running(router):
    upload(router, os.path.join(EXAMPLES, "nativedemo.vpk"))
    record = router.api("/api/apps")["data"]["nativedemo"]
    assert record["native_layout"] is True
    assert router.api("/api/start", params={"app": "nativedemo"})["code"] == 0
    cache = os.path.join(router.data_dir, "apps", "nativedemo", "native-state", "app-cache")
    pid_file = os.path.join(cache, "daemon.pid")
    wait_for(lambda: os.path.exists(pid_file), what="the daemon's pid file")
    daemon = int(open(pid_file).read())
    launcher = int(open(os.path.join(router.data_dir, "apps", "nativedemo", "app.pid")).read())
    wait_for(lambda: not os.path.exists(f"/proc/{launcher}"), what="the launcher to end")
    time.sleep(0.5)
    assert state(router, "nativedemo") == "running"
    # Its launcher is gone, its daemon is not: a second start would add a second.
    assert router.api("/api/start", params={"app": "nativedemo"}) == {
        "code": 1, "msg": "app nativedemo is already running; stop it first"}
    assert int(open(pid_file).read()) == daemon
    assert router.api("/api/stop", params={"app": "nativedemo"})["code"] == 0
    wait_for(lambda: not os.path.exists(f"/proc/{daemon}") or
             open(f"/proc/{daemon}/stat").read().split()[2] == "Z", what="the daemon to end")
    assert not os.path.exists(pid_file)


def test_boot_start_brings_enabled_apps_back(make_router):
    router = make_router()
    upload(router, os.path.join(EXAMPLES, "webdemo.vpk"))
    router.api("/api/start", params={"app": "webdemo"})
    router.kill(signal.SIGKILL)
    again = make_router(data_dir=router.data_dir)
    assert state(again, "webdemo") == "running"
    assert wait_for(lambda: fetch_text("http://172.18.50.11:8080/"), what="the restarted app")


def test_applog_and_clear_logs(webdemo):
    router = webdemo
    log = os.path.join(router.data_dir, "apps", "webdemo", "app.stdout.log")
    router.api("/api/stop", params={"app": "webdemo"})
    open(log, "w").write("a\nb\n")
    reply = router.api("/api/applog", params={"app": "webdemo", "limit": "2"})
    assert reply["data"] == {"count": 2, "lines": ["b", ""]}
    for limit in ("0", "2001", "x"):
        assert router.api("/api/applog", params={"app": "webdemo", "limit": limit})["data"]["count"] == 3
    assert router.api("/api/applog", params={"app": "../webdemo"})["data"] == {"count": 0, "lines": None}
    assert router.get("/api/clear-logs").status_code == 405
    first = router.api("/api/clear-logs", method="POST")["data"]["cleared"]
    assert first >= 2
    assert os.path.getsize(log) == 0
    assert router.api("/api/clear-logs", method="POST")["data"]["cleared"] == first
