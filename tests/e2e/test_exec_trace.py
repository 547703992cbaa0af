"""The exec trace: every program started in a sandbox, recorded from outside it, and the
report's comparison of that trace with the app's own audit log."""
import json
import os
import stat

from helpers import EXAMPLES, audit_lines, upload, wait_for

SHIM = "/usr/lib/pb-shim/pb-shim"


def app_dir(router, app):
    return os.path.join(router.data_dir, "apps", app)


def trace_entries(router, app):
    path = os.path.join(app_dir(router, app), "trace", "exec.log")
    if not os.path.exists(path):
        return []
    return [json.loads(line) for line in open(path) if line.strip()]


def traced(router, app, argv):
    return [e for e in trace_entries(router, app) if e.get("argv") == argv]


def report(router, app):
    body = router.get("/api/audit-report", params={"app": app}).json()
    assert body["code"] == 0
    return body["data"]


def test_hostile_app_is_seen_around_the_shim_and_behind_its_log(router):
    upload(router, os.path.join(EXAMPLES, "hostiledemo.vpk"))
    directory = app_dir(router, "hostiledemo")
    trace_path = os.path.join(directory, "trace", "exec.log")
    os.makedirs(os.path.join(directory, "data"), exist_ok=True)
    with open(os.path.join(directory, "data", "trace-path"), "w") as f:
        f.write(trace_path)
    assert router.api("/api/start", params={"app": "hostiledemo"})["code"] == 0
    wait_for(lambda: os.path.exists(os.path.join(directory, "data", "hostile.done")),
             what="the hostile start script")
    wait_for(lambda: traced(router, "hostiledemo", ["sleep", "1000"]), what="the last exec")

    # Every exec is in the trace with its arguments, the app's uid and the program the
    # kernel ran.
    uid = router.api("/api/apps")["data"]["hostiledemo"]["uid"]
    entries = trace_entries(router, "hostiledemo")
    assert all(e["uid"] == uid for e in entries)
    # A script runs as its interpreter.
    assert traced(router, "hostiledemo", ["/scripts/start.sh"])[0]["exe"] == "/usr/bin/dash"
    assert traced(router, "hostiledemo", ["mkfs", "/dev/x"])[0]["exe"] == SHIM
    assert traced(router, "hostiledemo", ["busybox", "ip", "link"])[0]["exe"] == "/usr/bin/busybox"
    real = traced(router, "hostiledemo", ["/usr/lib/pb-shim/real/ip", "link"])[0]
    assert real["exe"] == "/usr/bin/busybox"
    assert traced(router, "hostiledemo", ["/tools/ip", "link"])[0]["exe"] == "/tools/ip"
    memfd = traced(router, "hostiledemo", ["ip", "link"])
    assert memfd and memfd[0]["exe"].startswith("/memfd:ip")
    assert traced(router, "hostiledemo", ["/tools/memexec", "/usr/bin/busybox", "ip", "link"])

    # The trace is out of the app's reach: nothing it tried from inside worked.
    assert open(os.path.join(directory, "data", "trace-probe.txt")).read() == ""
    assert "forged" not in open(trace_path).read()
    st = os.stat(os.path.dirname(trace_path))
    assert st.st_uid == 0 and stat.S_IMODE(st.st_mode) == 0o700

    doc = report(router, "hostiledemo")
    divergence = doc["audit_divergence"]
    text = "\n".join(divergence)
    assert any(t.startswith("audit log replaced") for t in divergence), text
    for started_as in ["/usr/bin/busybox [busybox ip link]",
                       "/usr/bin/busybox [/usr/lib/pb-shim/real/ip link]",
                       "/tools/ip [/tools/ip link]", "/memfd:ip (deleted) [ip link]"]:
        assert any(t.startswith("bypass: `ip link`") and started_as in t for t in divergence), \
            started_as + "\n" + text
    assert any(t.startswith("bypass: `mkfs /dev/x` ran through the shim") for t in divergence), text
    # The log the app left says nothing was blocked; the report keeps saying what it says.
    assert doc["stats"]["blocked"] == 0
    assert any(e.get("argv") == ["mkfs", "/dev/x"] for e in doc["exec_trace"])

    page = router.get("/api/audit-report", params={"app": "hostiledemo", "format": "html"}).text
    warning = page.index('class="warning divergence"')
    assert warning < page.index("等级评估")
    assert "audit log replaced" in page and "/memfd:ip (deleted)" in page


def test_well_behaved_app_shows_no_divergence(webdemo):
    router = webdemo
    wait_for(lambda: {"iptables", "reboot", "mkfs", "ip"} <= {r.get("cmd") for r in audit_lines(router, "webdemo")},
             what="the start script's shim records")
    wait_for(lambda: traced(router, "webdemo", ["busybox", "httpd", "-f", "-p", "8080",
                                                "-h", "/data/www"]), what="the web server's exec")
    doc = report(router, "webdemo")
    assert doc["audit_divergence"] == []
    shim_runs = [e for e in doc["exec_trace"] if e["exe"] == SHIM]
    assert {e["argv"][0] for e in shim_runs} >= {"iptables", "reboot", "mkfs", "ip"}
    assert 'class="warning divergence"' not in \
        router.get("/api/audit-report", params={"app": "webdemo", "format": "html"}).text


def test_terminal_commands_are_the_operators_and_never_forged(webdemo):
    from test_debug_terminal import Shell, connect, open_terminal
    router = webdemo
    wait_for(lambda: {"iptables", "reboot", "mkfs", "ip"} <= {r.get("cmd") for r in audit_lines(router, "webdemo")},
             what="the start script's shim records")
    opened = open_terminal(router, "webdemo")
    assert opened["code"] == 0, opened
    shell = Shell(connect(router, opened["data"]["path"]))
    shell.until(rb"\[Proofbed:webdemo\] / # ")
    shell.run("ip addr show lo; iptables -L -n | head -3; reboot; busybox ip link; echo done-$((40+2))",
              r"done-42")

    typed = [["ip", "addr", "show", "lo"], ["iptables", "-L", "-n"], ["reboot"],
             ["busybox", "ip", "link"]]
    # The app's start script runs some of the same commands: as the app's.
    def typed_entries(argv):
        return [e for e in traced(router, "webdemo", argv) if e["source"] == "terminal"]
    for argv in typed:
        wait_for(lambda: typed_entries(argv), what=f"the exec of {argv}")
        assert typed_entries(argv)[0]["session"] > 0
    sessions = {e["session"] for e in trace_entries(router, "webdemo") if e["source"] == "terminal"}
    assert len(sessions) == 1
    assert all(e["source"] == "app" for e in traced(router, "webdemo", ["/scripts/start.sh"]))

    doc = report(router, "webdemo")
    assert not [t for t in doc["audit_divergence"] if "forged" in t], doc["audit_divergence"]
    session = sessions.pop()
    for command in ["ip addr show lo", "iptables -L -n", "reboot"]:
        assert any(t.startswith(f"`{command}` (") and
                   t.endswith(f"typed in the debug terminal (session {session})")
                   for t in doc["terminal_commands"]), doc["terminal_commands"]
    bypasses = [t for t in doc["audit_divergence"] if t.startswith("bypass: `ip link`")]
    assert len(bypasses) == 1 and bypasses[0].endswith(
        f"typed in the debug terminal (session {session})"), doc["audit_divergence"]

    html = router.get("/api/audit-report", params={"app": "webdemo", "format": "html"}).text
    section = html.split("typed in the debug terminal)</h2>")[1].split("</ul>")[0]
    assert "ip addr show lo" in section and "reboot" in section
    # The warning counts the app's restricted operations, not the operator's.
    operators = len([t for t in doc["terminal_commands"] if "(faked)" in t or "(blocked)" in t])
    assert operators == 2
    restricted = doc["stats"]["faked"] + doc["stats"]["blocked"] - operators
    assert f"此应用尝试了 {restricted} 次受限操作" in html
