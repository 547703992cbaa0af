# SPDX-License-Identifier: Apache-2.0
"""The proofbed client against a router in the test world: what it prints and the exit
status that tells a script what happened."""
import json
import os
import subprocess
import time

import pytest

from helpers import BIN, EXAMPLES, upload, wait_for

PROOFBED = os.path.join(BIN, "proofbed")
OK, REFUSED, USAGE, UNREACHABLE = 0, 1, 2, 3


def client_env(router, tmp_path, password=None):
    password_file = tmp_path / "password"
    password_file.write_text((password or router.password) + "\n")
    return {"PATH": os.environ["PATH"], "HOME": str(tmp_path), "PB_URL": router.url,
            "PB_PASSWORD_FILE": str(password_file)}


def proofbed(env, *args, timeout=120):
    return subprocess.run([PROOFBED, *args], env=env, capture_output=True, text=True,
                          timeout=timeout)


@pytest.fixture
def client(webdemo, tmp_path):
    return webdemo, client_env(webdemo, tmp_path)


CASES = [
    # (arguments, exit status, text on stdout, text on stderr)
    (["apps"], OK, "webdemo", ""),
    (["status"], OK, "1 installed, 1 running", ""),
    (["stop", "webdemo"], OK, "stopped webdemo", ""),
    (["start", "nosuchapp"], REFUSED, "", "proofbed start: "),
    (["logs", "nosuchapp"], REFUSED, "", "app not found: nosuchapp"),
    (["level", "webdemo", "1"], REFUSED, "", "stop the app before changing runtime mode"),
    (["level", "webdemo", "7"], USAGE, "", "level must be 0, 1 or 2"),
    (["report", "nosuchapp"], REFUSED, "", "app not found: nosuchapp"),
    (["submission", "webdemo"], USAGE, "", "needs -o FILE"),
    (["apps", "--colour"], USAGE, "", "unknown option --colour"),
    (["start"], USAGE, "", "missing argument"),
    (["frobnicate"], USAGE, "", "unknown command frobnicate"),
    (["install", "/nonexistent.vpk"], USAGE, "", "/nonexistent.vpk: no such file"),
]


@pytest.mark.parametrize("args,status,out,err", CASES, ids=[" ".join(c[0]) for c in CASES])
def test_command_table(client, args, status, out, err):
    _, env = client
    done = proofbed(env, *args)
    assert done.returncode == status, (done.stdout, done.stderr)
    assert out in done.stdout and err in done.stderr, (done.stdout, done.stderr)
    # Nothing meant for a terminal reaches a pipe.
    assert "\033[" not in done.stdout + done.stderr


def test_unreachable_router_and_wrong_password(router, tmp_path):
    env = client_env(router, tmp_path, password="wrong")
    done = proofbed(env, "apps")
    assert done.returncode == REFUSED and "unauthorized" in done.stderr
    env["PB_URL"] = "http://127.0.0.1:9"
    done = proofbed(env, "apps")
    assert done.returncode == UNREACHABLE and "router unreachable" in done.stderr


def test_settings_come_from_options_then_environment_then_config(router, tmp_path):
    (tmp_path / ".config" / "proofbed").mkdir(parents=True)
    (tmp_path / "pw").write_text(router.password)
    (tmp_path / ".config" / "proofbed" / "client.conf").write_text(
        f"# the test router\nurl = {router.url}\npassword_file = {tmp_path / 'pw'}\n")
    env = {"PATH": os.environ["PATH"], "HOME": str(tmp_path)}
    assert proofbed(env, "apps", "--json").stdout.strip() == "{}"
    # The environment wins over the file, and the option over both.
    env["PB_URL"] = "http://127.0.0.1:9"
    assert proofbed(env, "apps").returncode == UNREACHABLE
    assert proofbed(env, "apps", "--url", router.url).returncode == OK
    assert proofbed(env, "apps", "--url", router.url, "--password-insecure", "x").returncode == REFUSED
    (tmp_path / ".config" / "proofbed" / "client.conf").write_text("passwd = x\n")
    done = proofbed(env, "apps")
    assert done.returncode == USAGE and "client.conf:1" in done.stderr


def test_install_lifecycle_report_and_submission(router, tmp_path):
    env = client_env(router, tmp_path)
    done = proofbed(env, "install", os.path.join(EXAMPLES, "webdemo.vpk"))
    assert done.returncode == OK and done.stdout == "installed webdemo 1.0.0\n", done.stderr
    assert proofbed(env, "start", "webdemo").returncode == OK
    assert proofbed(env, "restart", "webdemo").stdout == "restarted webdemo\n"
    apps = json.loads(proofbed(env, "apps", "--json").stdout)
    assert apps["webdemo"]["state"] == "running"
    table = proofbed(env, "apps").stdout.splitlines()
    assert table[0].split() == ["ID", "NAME", "VERSION", "STATE", "LEVEL", "IP", "SIGNATURE"]
    assert table[1].split()[:5] == ["webdemo", "Web", "demo", "1.0.0", "running"]

    report = tmp_path / "report.json"
    assert proofbed(env, "report", "webdemo", "-o", str(report)).returncode == OK
    assert json.loads(report.read_text())["app"]["id"] == "webdemo"
    html = proofbed(env, "report", "webdemo", "--html").stdout
    assert html.lstrip().startswith("<!DOCTYPE html>") or "<html" in html
    bundle = tmp_path / "bundle.zip"
    assert proofbed(env, "submission", "webdemo", "-o", str(bundle)).returncode == OK
    assert bundle.read_bytes()[:2] == b"PK"

    assert proofbed(env, "stop", "webdemo").returncode == OK
    done = proofbed(env, "level", "webdemo", "2")
    assert done.returncode == REFUSED and "(add --confirm)" in done.stderr
    assert proofbed(env, "level", "webdemo", "2", "--confirm").stdout == "webdemo set to L2\n"
    assert proofbed(env, "level", "webdemo", "0").returncode == OK
    assert proofbed(env, "uninstall", "webdemo").returncode == OK
    assert json.loads(proofbed(env, "apps", "--json").stdout) == {}


def test_logs_follow_sees_a_line_written_after_it_started(client):
    router, env = client
    log = os.path.join(router.data_dir, "apps", "webdemo", "data", "pb-audit.log")
    wait_for(lambda: os.path.exists(log), what="the audit log")
    follower = subprocess.Popen([PROOFBED, "logs", "webdemo", "-f", "--json"], env=env,
                                stdout=subprocess.PIPE, text=True)
    try:
        time.sleep(0.5)
        marker = f"marker-{os.getpid()}"
        with open(log, "a") as f:
            f.write(json.dumps({"ts": "2030-01-01T00:00:00Z", "cmd": marker, "args": [],
                                "result": "faked"}) + "\n")
        seen = []
        deadline = time.time() + 20
        while time.time() < deadline:
            line = follower.stdout.readline()
            seen.append(line)
            if marker in line:
                break
        assert any(marker in line for line in seen), seen
    finally:
        follower.kill()
        follower.wait()
