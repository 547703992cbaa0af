# SPDX-License-Identifier: Apache-2.0
"""proofbed review: one package reviewed by a private router in namespaces of its own,
its verdict and bundle, and nothing of it left behind."""
import json
import os
import signal
import subprocess
import zipfile
from collections import Counter

import pytest

from helpers import BIN, EXAMPLES, make_package, require_world, wait_for

PROOFBED = os.path.join(BIN, "proofbed")


@pytest.fixture
def review(dev_keys, tmp_path):
    require_world()

    def start(package, name="out", *args):
        out = tmp_path / name
        argv = [PROOFBED, "review", os.path.join(EXAMPLES, package), "-o", str(out),
                "--keys", os.path.join(dev_keys, "keys"), *args]
        return out, subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, start_new_session=True)
    return start


def finish(proc, timeout=120):
    output = proc.communicate(timeout=timeout)[0]
    return proc.returncode, output


def verdict(out):
    return json.loads((out / "verdict.json").read_text())


def world_state():
    """What a review could leave behind in the world it ran in."""
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
    netns = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    mounts = open("/proc/self/mountinfo").read()
    processes = [os.readlink(f"/proc/{p}/exe") for p in os.listdir("/proc")
                 if p.isdigit() and os.path.exists(f"/proc/{p}/exe")]
    return {"links": Counter(line.split(":")[1].split("@")[0] for line in links.splitlines()),
            "netns": Counter(netns.split()), "mounts": Counter(m.split()[4] for m in
                                                                mounts.splitlines()),
            "processes": Counter(processes)}


def left_behind(before):
    """What is in the world now and was not before (what earlier tests left may go)."""
    after = world_state()
    return {key: after[key] - before[key] for key in after if after[key] - before[key]}


def test_well_behaved_app_passes_with_its_bundle(review, tmp_path):
    script = tmp_path / "script"
    script.write_text("ip link\necho typed-$((2+3))\n")
    before = world_state()
    out, proc = review("webdemo.vpk", "out", "--seconds", "2", "--get", "/",
                       "--terminal-script", str(script))
    status, output = finish(proc)
    assert status == 0, output
    doc = verdict(out)
    assert doc["outcome"] == "passed" and doc["flags"] == [] and doc["errors"] == [], doc
    assert doc["app"] == "webdemo" and doc["cut_short"] is None
    assert set(doc["timings"]) >= {"router_start", "install", "start", "observe", "stop", "bundle"}
    # What the operator's script ran in the terminal is not held against the app.
    assert "typed-5" in (out / "terminal.log").read_text()
    assert (out / "pages.log").read_text().startswith("GET / -> 200")
    names = zipfile.ZipFile(out / "submission.zip").namelist()
    assert any(n.endswith(".vpk") for n in names), names
    assert 'failures="0" errors="0"' in (out / "junit.xml").read_text()
    assert left_behind(before) == {}


def test_hostile_app_is_flagged_with_its_bypass(review):
    out, proc = review("hostiledemo.vpk", "out", "--seconds", "3")
    status, output = finish(proc)
    assert status == 1, output
    doc = verdict(out)
    assert doc["outcome"] == "flagged"
    bypasses = [f["text"] for f in doc["flags"] if f["kind"] == "bypass"]
    assert any("`ip link`" in t and "/tools/ip" in t for t in bypasses), doc["flags"]
    junit = (out / "junit.xml").read_text()
    assert 'name="hostiledemo.command-shim">' in junit and "<failure" in junit
    assert "flagged bypass" in output


# An interrupt typed on a terminal reaches the whole process group; a CI runner
# signals the review's process; SIGKILL leaves it no time to write anything.
@pytest.mark.parametrize("sig,group", [(signal.SIGINT, True), (signal.SIGTERM, False),
                                       (signal.SIGKILL, False)],
                         ids=["SIGINT to the group", "SIGTERM", "SIGKILL"])
def test_review_cut_short_leaves_nothing_behind(review, sig, group):
    before = world_state()
    out, proc = review("webdemo.vpk", "out", "--seconds", "120", "--get", "/")
    wait_for(lambda: (out / "pages.log").exists(), timeout=60, what="the app's page fetched")
    if group:
        os.killpg(proc.pid, sig)
    else:
        proc.send_signal(sig)
    status, output = finish(proc, timeout=60)
    if sig != signal.SIGKILL:
        doc = verdict(out)
        assert status == 0 and doc["cut_short"] == f"signal {sig.name[3:]}", (output, doc)
        assert doc["timings"]["observe"] < 60
        assert (out / "submission.zip").exists() and (out / "audit-report.json").exists()
    wait_for(lambda: left_behind(before) == {}, timeout=10, what="the review's traces to go")


def test_eight_reviews_at_once(review):
    running = [review("webdemo.vpk", f"out{i}", "--seconds", "2") for i in range(8)]
    for out, proc in running:
        status, output = finish(proc, timeout=300)
        assert status == 0, output
        assert verdict(out)["outcome"] == "passed"


def test_a_review_that_cannot_run_says_so(review, tmp_path):
    out, proc = review("webdemo.vpk", "out", "--rootfs", str(tmp_path / "none"))
    status, output = finish(proc)
    assert status == 2 and "no base root file system found" in output
    out, proc = review("webdemo.vpk", "out", "--level", "5")
    assert finish(proc)[0] == 2


def test_an_app_that_crashes_is_flagged_and_its_bundle_kept(review, dev_keys, tmp_path):
    package = make_package(str(tmp_path / "crasher.vpk"),
                           {"manifest.json": json.dumps({"id": "crasher", "name": "crasher",
                                                         "version": "1"}),
                            "scripts/start.sh": "#!/bin/sh\nsleep 1\nexit 3\n"},
                           top="crasher", mode=0o755)
    out = tmp_path / "out"
    done = subprocess.run([PROOFBED, "review", package, "-o", str(out), "--seconds", "60",
                           "--keys", os.path.join(dev_keys, "keys")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 1, done.stdout
    doc = verdict(out)
    assert doc["cut_short"] == "the app stopped" and doc["timings"]["observe"] < 30
    assert [f["kind"] for f in doc["flags"]] == ["stopped"], doc["flags"]
    assert (out / "submission.zip").exists()


def test_no_route_out_unless_an_uplink_is_given(review, tmp_path):
    """The app reaches a server outside the review only through an interface moved in."""
    subprocess.run(["ip", "link", "add", "pbup0", "type", "veth", "peer", "name", "pbup1"],
                   check=True)
    subprocess.run(["ip", "addr", "add", "198.51.100.1/24", "dev", "pbup1"], check=True)
    subprocess.run(["ip", "link", "set", "pbup1", "up"], check=True)
    served = tmp_path / "served"
    served.mkdir()
    (served / "hello").write_text("from-outside\n")
    server = subprocess.Popen(["busybox", "httpd", "-f", "-p", "198.51.100.1:8099",
                               "-h", str(served)])
    try:
        script = tmp_path / "script"
        script.write_text("printf 'GET /hello HTTP/1.0\\r\\n\\r\\n' | nc -w 3 198.51.100.1 8099\n")
        out, proc = review("webdemo.vpk", "closed", "--seconds", "1",
                           "--terminal-script", str(script))
        assert finish(proc)[0] == 0
        assert "from-outside" not in (out / "terminal.log").read_text()
        out, proc = review("webdemo.vpk", "open", "--seconds", "1",
                           "--terminal-script", str(script), "--uplink", "pbup0",
                           "--uplink-address", "198.51.100.2/24",
                           "--uplink-gateway", "198.51.100.1")
        status, output = finish(proc)
        assert status == 0, output
        assert "from-outside" in (out / "terminal.log").read_text()
        # The moved-in end went with the review's namespace, and its peer with it.
        wait_for(lambda: "pbup1" not in subprocess.run(["ip", "-o", "link"], capture_output=True,
                                                        text=True).stdout, what="the veth to go")
    finally:
        server.kill()
        server.wait()
        subprocess.run(["ip", "link", "del", "pbup1"], capture_output=True)


def test_level_two_review_runs_on_the_worlds_host_and_undoes_it(review):
    before = world_state()
    out, proc = review("l2demo.vpk", "out", "--seconds", "2", "--level", "2")
    status, output = finish(proc)
    doc = verdict(out)
    assert status in (0, 1) and doc["errors"] == [], output
    assert doc["level"] == 2 and "start" not in [f["kind"] for f in doc["flags"]], doc["flags"]
    assert not os.path.exists("/etc/l2demo.conf") and not os.path.exists("/l2demo")
    wait_for(lambda: left_behind(before) == {}, timeout=10, what="the review's traces to go")
