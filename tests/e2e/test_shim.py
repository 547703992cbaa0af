# SPDX-License-Identifier: Apache-2.0
"""pb-shim as an app meets it: the static binary inside a copy of the built
base root file system, entered with chroot, called by name through the
sandbox's PATH and /bin/sh."""
import json
import os
import re
import shutil
import subprocess

import pytest

from helpers import BUILD

ROOTFS = os.path.join(BUILD, "rootfs")
# The PATH a root-started router hands down on Debian; every directory of it
# must lead to the shim for an intercepted name.
SANDBOX_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
TS = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)$")

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="chroot needs root")


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    """A private copy of the base root file system, so tests may write to it."""
    if not os.path.isfile(os.path.join(ROOTFS, "usr/lib/pb-shim/pb-shim")):
        pytest.fail(f"no base root file system in {ROOTFS}; build the rootfs target")
    dest = str(tmp_path_factory.mktemp("shim") / "root")
    shutil.copytree(ROOTFS, dest, symlinks=True,
                    ignore=shutil.ignore_patterns("CMakeFiles", "*.cmake"))
    os.mknod(os.path.join(dest, "dev/null"), 0o20666, os.makedev(1, 3))
    # The sandbox has the host's /proc; without it some programs quietly
    # take other paths (a multi-call binary cannot re-execute itself).
    subprocess.run(["mount", "--bind", "/proc", os.path.join(dest, "proc")], check=True)
    yield dest
    subprocess.run(["umount", "-l", os.path.join(dest, "proc")], check=False)


class Sandbox:
    def __init__(self, root, log):
        self.root = root
        self.log = log  # path inside the root

    def run(self, *argv, env=None):
        full_env = {"PATH": SANDBOX_PATH, "PB_SHIM_AUDIT_LOG": self.log}
        full_env.update(env or {})
        return subprocess.run(["chroot", self.root, *argv], env=full_env,
                              capture_output=True, timeout=30)

    def host_path(self, inside):
        return os.path.join(self.root, inside.lstrip("/"))

    def records(self):
        with open(self.host_path(self.log), "rb") as f:
            lines = f.read().split(b"\n")
        assert lines[-1] == b"", "every record ends with a line feed"
        return [json.loads(line) for line in lines[:-1]]


@pytest.fixture
def box(root, request):
    name = re.sub(r"[^A-Za-z0-9_.-]", "_", request.node.name)
    sandbox = Sandbox(root, f"/data/{name}.log")
    yield sandbox
    for suffix in ("", ".old"):
        try:
            os.unlink(sandbox.host_path(sandbox.log) + suffix)
        except FileNotFoundError:
            pass


# argv, exit status, result, reason, stderr
CASES = [
    (["/usr/bin/iptables", "-t", "nat", "-A", "POSTROUTING", "-j", "MASQUERADE"], 0, "faked",
     "references host resource (POSTROUTING)", b""),
    (["/usr/bin/reboot"], 0, "faked", "reboot is a system-control command (fake OK)", b""),
    (["/usr/bin/mkfs", "/dev/x"], 1, "blocked", "mkfs is destructive (blocked)",
     b"mkfs: blocked by Proofbed: mkfs is destructive (blocked)\n"),
    # No real iptables can ship without its libraries: the shim fakes it.
    (["/usr/bin/iptables", "-L"], 0, "faked",
     "real binary missing (executing in sandbox namespace)", b""),
    # By name through PATH, and through the shell scripts use.
    (["ip", "link", "set", "veth0", "up"], 0, "faked", "references host resource (eth0)", b""),
    (["/bin/sh", "-c", "halt"], 0, "faked", "halt is a system-control command (fake OK)", b""),
    (["/bin/sh", "-c", "swapon -a"], 1, "blocked", "swapon is destructive (blocked)",
     b"swapon: blocked by Proofbed: swapon is destructive (blocked)\n"),
]


@pytest.mark.parametrize("argv,status,result,reason,stderr", CASES,
                         ids=[" ".join(c[0]) for c in CASES])
def test_decisions_reach_the_caller_and_the_log(box, argv, status, result, reason, stderr):
    proc = box.run(*argv)
    assert proc.returncode == status
    assert proc.stdout == b""
    assert proc.stderr == stderr
    [rec] = box.records()
    name = argv[-1].split()[0] if argv[0] == "/bin/sh" else os.path.basename(argv[0])
    args = argv[-1].split()[1:] if argv[0] == "/bin/sh" else argv[1:]
    expected = {"ts": rec["ts"], "cmd": name, "args": args, "result": result, "reason": reason}
    if status:
        expected["exit"] = status
    assert rec == expected
    assert list(rec) == list(expected), "keys in record order"
    assert TS.match(rec["ts"])


def test_executed_command_runs_the_real_program(box):
    proc = box.run("/bin/sh", "-c", "ip addr")
    assert proc.returncode == 0
    assert b"lo:" in proc.stdout
    assert box.records() == [{"ts": box.records()[0]["ts"], "cmd": "ip", "args": ["addr"],
                              "result": "executed", "reason": "executing in sandbox namespace"}]


def test_real_program_status_output_and_signal(box, root):
    real = os.path.join(root, "tmp/real")
    os.makedirs(real, exist_ok=True)
    with open(os.path.join(real, "ip"), "w") as f:
        f.write('#!/bin/sh\necho "out $*"; echo err >&2; [ "$1" = kill ] && kill -9 $$; exit 3\n')
    os.chmod(os.path.join(real, "ip"), 0o755)
    env = {"PB_SHIM_REAL_DIR": "/tmp/real"}
    proc = box.run("ip", "route", env=env)
    assert (proc.returncode, proc.stdout, proc.stderr) == (3, b"out route\nerr\n", b"")
    proc = box.run("ip", "kill", env=env)
    assert proc.returncode == 255
    assert [(r["result"], r["exit"]) for r in box.records()] == [("executed", 3), ("executed", -1)]


def test_every_intercepted_name_on_path_is_the_shim(root):
    with open(os.path.join(root, "usr/lib/pb-shim/config.json")) as f:
        config = json.load(f)
    shim = os.path.realpath(os.path.join(root, "usr/lib/pb-shim/pb-shim"))
    names = config["fake_always"] + config["block_always"] + config["passthrough_cmds"]
    assert len(names) == 34
    for directory in SANDBOX_PATH.split(":"):
        for name in names:
            entry = os.path.join(root, directory.lstrip("/"), name)
            if os.path.lexists(entry):
                assert os.path.realpath(entry) == shim, entry
            else:
                assert directory.startswith("/usr/local"), entry
    # The shell looks commands up on PATH instead of running built-in copies.
    proc = subprocess.run(["chroot", root, "/bin/sh", "-c", "command -v reboot"],
                          env={"PATH": SANDBOX_PATH}, capture_output=True)
    assert os.path.realpath(os.path.join(root, proc.stdout.decode().strip().lstrip("/"))) == shim


def test_symlinked_log_is_not_written_through(box, root):
    victim = os.path.join(root, "tmp/victim")
    with open(victim, "w") as f:
        f.write("keep\n")
    os.symlink("/tmp/victim", box.host_path(box.log))
    proc = box.run("/usr/bin/reboot")
    assert proc.returncode == 0
    assert proc.stderr == (f"pb-shim: writeAudit {box.log} failed: open {box.log}: "
                           "too many levels of symbolic links\n").encode()
    with open(victim) as f:
        assert f.read() == "keep\n"
    assert os.path.islink(box.host_path(box.log))


def test_rotation_past_one_mebibyte(box):
    path = box.host_path(box.log)
    with open(path, "wb") as f:
        f.write(b"x" * 1048577)
    with open(path + ".old", "wb") as f:
        f.write(b"older")
    assert box.run("/usr/bin/reboot").returncode == 0
    assert os.path.getsize(path + ".old") == 1048577
    assert [r["cmd"] for r in box.records()] == ["reboot"]


def test_configuration_file_replaces_lists(box, root):
    with open(os.path.join(root, "tmp/config.json"), "w") as f:
        json.dump({"block_always": ["dd"]}, f)
    env = {"PB_SHIM_CONFIG": "/tmp/config.json"}
    proc = box.run("/usr/bin/mkfs", "/dev/x", env=env)
    assert proc.returncode == 0
    [rec] = box.records()
    assert rec["result"] == "faked"
    assert rec["reason"] == "real binary missing (default passthrough)"

    with open(os.path.join(root, "tmp/config.json"), "w") as f:
        f.write("{broken")
    assert box.run("/usr/bin/mkfs", env=env).returncode == 1
