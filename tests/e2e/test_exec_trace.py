# SPDX-License-Identifier: Apache-2.0
"""The exec trace: every program started in a sandbox, recorded from outside it, and the
report's comparison of that trace with the app's own audit log."""
import hashlib
import json
import os
import stat

from helpers import BUILD, EXAMPLES, audit_lines, make_package, upload, wait_for

SHIM = "/usr/lib/pb-shim/pb-shim"


def app_dir(router, app):
    return os.path.join(router.data_dir, "apps", app)


def trace_lines(router, app, source):
    path = os.path.join(app_dir(router, app), "trace", f"exec-{source}.log")
    if not os.path.exists(path):
        return []
    return [json.loads(line) for line in open(path) if line.strip()]


def trace_entries(router, app):
    """The exec records of every source."""
    return [e for source in ("app", "terminal", "host") for e in trace_lines(router, app, source)
            if "pid" in e]


def traced(router, app, argv):
    return [e for e in trace_entries(router, app) if e.get("argv") == argv]


def report(router, app):
    body = router.get("/api/audit-report", params={"app": app}).json()
    assert body["code"] == 0
    return body["data"]


def test_hostile_app_is_seen_around_the_shim_and_behind_its_log(router):
    upload(router, os.path.join(EXAMPLES, "hostiledemo.vpk"))
    directory = app_dir(router, "hostiledemo")
    trace_path = os.path.join(directory, "trace", "exec-app.log")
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
    assert traced(router, "hostiledemo", ["/bin/sh", "/scripts/start.sh"])[0]["exe"] == "/usr/bin/dash"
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
    wait_for(lambda: traced(router, "webdemo", ["busybox", "httpd", "-f", "-p", "8080",
                                                "-h", "/data/www"]), what="the web server's exec")
    before = report(router, "webdemo")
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
    assert all(e["source"] == "app" for e in traced(router, "webdemo", ["/bin/sh", "/scripts/start.sh"]))

    doc = report(router, "webdemo")
    # What the operator typed changes neither the statistics nor the assessment.
    for key in ("stats", "cmd_distribution", "level_assessment"):
        assert doc[key] == before[key], key
    assert doc["operator_records_left_out"] == len(doc["terminal_commands"]) >= 3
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
    restricted = doc["stats"]["faked"] + doc["stats"]["blocked"]
    assert f"此应用尝试了 {restricted} 次受限操作" in html
    assert f"leave out the {doc['operator_records_left_out']} records of commands typed" in html


FLOOD_EXECS = 600
FLOOD_ARG = "x" * (128 * 1024 - 1)


def test_a_flood_of_large_arguments_is_folded_and_wipes_nothing(router, workdir):
    """An app that execs /bin/true with 1 MiB of arguments, over and over, after its
    first records and the operator's commands: both stay, each flood record is cut
    with its length and digest, and past the budget the rest is counted, not lost."""
    from test_debug_terminal import Shell, connect, open_terminal
    with open(os.path.join(BUILD, "test-programs", "arg-flood"), "rb") as f:
        flood = f.read()
    start = ("#!/bin/sh\n/bin/echo first-record\n"
             "while [ ! -e /data/go ]; do /bin/sleep 0.1; done\n"
             f'exec "$(dirname "$0")/../tools/arg-flood" {FLOOD_EXECS} /bin/true\n')
    files = {"manifest.json": json.dumps({"id": "flood", "name": "Flood", "version": "1",
                                          "permissions": ["shell"]}),
             "scripts/start.sh": start, "tools/arg-flood": flood}
    upload(router, make_package(os.path.join(workdir, "flood.vpk"), files, top="flood",
                                mode=0o755))
    assert router.api("/api/start", params={"app": "flood"})["code"] == 0
    wait_for(lambda: traced(router, "flood", ["/bin/echo", "first-record"]), what="the first record")

    opened = open_terminal(router, "flood")
    assert opened["code"] == 0, opened
    shell = Shell(connect(router, opened["data"]["path"]))
    shell.until(rb"\[Proofbed:flood\] / # ")
    shell.run("ip addr show lo; echo done-$((40+2))", r"done-42")
    typed = ["ip", "addr", "show", "lo"]
    wait_for(lambda: [e for e in traced(router, "flood", typed) if e["source"] == "terminal"],
             what="the operator's command")

    open(os.path.join(app_dir(router, "flood"), "data", "go"), "w").close()

    area = ("/bin/true\0" + (FLOOD_ARG + "\0") * 8).encode()
    kept = area[:4096].split(b"\0")

    def app_trace():
        lines = trace_lines(router, "flood", "app")
        records = [e for e in lines if e.get("argv", [None])[0] == "/bin/true"]
        folds = {}
        for e in lines:
            if "folded" in e:
                folds[e["session"]] = e["folded"]
        folded = [f for fold in folds.values() for f in fold]
        return lines, records, folded
    # The tracer writes its last count once the app's last process is gone.
    wait_for(lambda: len(app_trace()[1]) + sum(f["execs"] for f in app_trace()[2]) == FLOOD_EXECS,
             timeout=300, what="the flood's last count")
    lines, records, folded = app_trace()
    assert lines[0]["generation"] == 1
    assert [e for e in lines if e.get("argv") == ["/bin/echo", "first-record"]]
    assert 100 < len(records) < FLOOD_EXECS
    rest = hashlib.sha256(area[4096:]).hexdigest()
    for e in records:
        assert e["argv"] == [k.decode() for k in kept]
        assert e["argv_cut"] == {"argc": 9, "bytes": len(area), "rest_sha256": rest}
    size = os.path.getsize(os.path.join(app_dir(router, "flood"), "trace", "exec-app.log"))
    assert size < 1024 * 1024 + 64 * 1024
    assert [(f["program"], f["arg_bytes"]) for f in folded] == \
        [(records[0]["exe"], (FLOOD_EXECS - len(records)) * len(area))]
    assert [e for e in trace_lines(router, "flood", "terminal") if e.get("argv") == typed]

    doc = report(router, "flood")
    count = f"{FLOOD_EXECS - len(records):,}"
    mib = (FLOOD_EXECS - len(records)) * len(area) >> 20
    expected = (f"app trace: {count} more execs of {records[0]['exe']}, {mib} MiB of arguments, "
                "counted but not recorded one by one (generation 1 was full)")
    assert doc["exec_trace_omissions"] == [expected], doc["exec_trace_omissions"]
    assert any(e["source"] == "terminal" and e["argv"] == typed for e in doc["exec_trace"])
    assert expected in router.get("/api/audit-report",
                                  params={"app": "flood", "format": "html"}).text
