# SPDX-License-Identifier: Apache-2.0
"""pb-exec, the sandbox launcher, run for real as root inside the test world.

Each test builds a tiny root from the static busybox and starts commands in
it the way the router does, then checks what the command saw inside and what
is left on the host afterwards.
"""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from helpers import BIN, BUILD, wait_for

PB_EXEC = os.path.join(BIN, "pb-exec")
USAGE = ("usage: pb-exec --rootfs <dir> [--netns <name>] [--uid N] [--cap a,b,c] "
         "[--bind src:dst] -- cmd args...")
APPLETS = ["sh", "id", "cat", "grep", "touch", "ls", "readlink", "kill", "true", "sleep"]

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="the launcher needs root")


@pytest.fixture
def base():
    d = tempfile.mkdtemp(prefix="pb-exec-", dir="/tmp")
    os.chmod(d, 0o755)
    yield d
    subprocess.run(["umount", "-R", "-l", d], capture_output=True)
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def rootfs(base):
    root = os.path.join(base, "root")
    os.makedirs(os.path.join(root, "bin"))
    for d in (base, root, os.path.join(root, "bin")):
        os.chmod(d, 0o755)
    shutil.copy2("/bin/busybox", os.path.join(root, "bin", "busybox"))
    for applet in APPLETS:
        os.symlink("busybox", os.path.join(root, "bin", applet))
    return root


@pytest.fixture
def data_dir(base):
    d = os.path.join(base, "data")
    os.makedirs(d)
    os.chmod(d, 0o777)
    return d


def pb_exec(*args, timeout=30, **kw):
    return subprocess.run([PB_EXEC, *args], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=timeout, **kw)


def in_sandbox(root, script, *options):
    return pb_exec("--rootfs", root, *options, "--", "/bin/sh", "-c", script)


def mounts_under(path):
    with open("/proc/self/mountinfo") as f:
        return [line.split()[4] for line in f if line.split()[4].startswith(path)]


def test_root_inside_is_mapped_uid_outside(rootfs, data_dir):
    r = in_sandbox(rootfs, "id -u; id -g; touch /data/made; ls /",
                   "--uid", "1234", "--bind", f"{data_dir}:/data")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.split()
    assert lines[:2] == ["0", "0"]
    assert {"bin", "data", "proc"} <= set(lines[2:])
    info = os.stat(os.path.join(data_dir, "made"))
    assert (info.st_uid, info.st_gid) == (1234, 1234)


@pytest.mark.parametrize("caps, expected", [
    ("net_admin,cap_net_raw,", (1 << 12) | (1 << 13)),
    ("CHOWN, kill", (1 << 0) | (1 << 5)),
    ("", 0),
])
def test_command_holds_exactly_the_requested_caps(rootfs, caps, expected):
    # Bounding set included: root inside would otherwise regain the rest at its next exec.
    r = in_sandbox(rootfs, "grep ^Cap /proc/self/status",
                   "--uid", "1000", "--cap", caps, "--bind", "/proc:/proc")
    assert r.returncode == 0, r.stderr
    sets = {line.split(":")[0]: int(line.split()[1], 16) for line in r.stdout.splitlines()}
    assert sets == dict.fromkeys(["CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"], expected), sets


def test_joins_named_network_namespace(rootfs):
    name = "pbexec-test"
    subprocess.run(["ip", "netns", "add", name], check=True)
    try:
        ns_inode = os.stat(f"/run/netns/{name}").st_ino
        r = in_sandbox(rootfs, "readlink /proc/self/ns/net",
                       "--netns", name, "--bind", "/proc:/proc")
        assert r.returncode == 0, r.stderr
        assert r.stdout.strip() == f"net:[{ns_inode}]"
    finally:
        subprocess.run(["ip", "netns", "del", name])

    r = in_sandbox(rootfs, "true", "--netns", "no-such-ns")
    assert r.returncode == 1
    assert r.stderr == ("pb-exec: open netns /var/run/netns/no-such-ns: "
                        "no such file or directory\n")


def test_binds_visible_inside_and_gone_after_exit(rootfs, data_dir, base):
    with open(os.path.join(data_dir, "hello"), "w") as f:
        f.write("from host")
    conf = os.path.join(base, "app.conf")
    with open(conf, "w") as f:
        f.write("conf")
    os.makedirs(os.path.join(rootfs, "etc", "app.conf"))  # an empty dir gives way to the file
    r = in_sandbox(rootfs, "cat /data/hello; echo; cat /etc/app.conf; exit 3",
                   "--bind", f"{data_dir}:data", "--bind", f"{conf}:/etc/app.conf")
    assert r.returncode == 3, r.stderr
    assert r.stdout == "from host\nconf"
    assert mounts_under(rootfs) == []
    assert os.listdir(os.path.join(rootfs, "data")) == []
    assert os.path.isfile(os.path.join(rootfs, "etc", "app.conf"))


@pytest.mark.parametrize("script, status", [("exit 0", 0), ("exit 7", 7), ("kill -9 $$", 255)])
def test_exit_status_passes_through(rootfs, data_dir, script, status):
    r = in_sandbox(rootfs, script, "--bind", f"{data_dir}:/data")
    assert r.returncode == status, r.stderr
    assert mounts_under(rootfs) == []


def test_usage_and_option_errors(rootfs):
    r = pb_exec("--rootfs", rootfs)
    assert (r.returncode, r.stderr) == (1, f"pb-exec: {USAGE}\n")
    r = pb_exec("--", "/bin/sh")
    assert (r.returncode, r.stderr) == (1, f"pb-exec: {USAGE}\n")
    r = pb_exec("--rootfs", rootfs, "--nope", "--", "/bin/true")
    assert r.returncode == 2
    assert r.stderr.startswith("flag provided but not defined: -nope\nUsage of pb-exec:\n")
    r = pb_exec("--uid", "x", "--rootfs", rootfs, "--", "/bin/true")
    assert r.returncode == 2
    assert r.stderr.startswith('invalid value "x" for flag -uid: parse error\n')
    r = pb_exec("-h")
    assert r.returncode == 0
    assert "  -rootfs string\n" in r.stderr


def test_unknown_capability_fails_before_anything_is_mounted(rootfs, data_dir):
    r = in_sandbox(rootfs, "true", "--cap", "net_admin, DAC_READ_SEARCH",
                   "--bind", f"{data_dir}:/data")
    assert (r.returncode, r.stderr) == (1, "pb-exec: unknown capability: DAC_READ_SEARCH\n")
    assert mounts_under(rootfs) == []


def test_failed_bind_undoes_earlier_ones(rootfs, data_dir, base):
    missing = os.path.join(base, "missing")
    r = in_sandbox(rootfs, "true", "--bind", f"{data_dir}:/data", "--bind", f"{missing}:/m")
    assert r.returncode == 1
    assert r.stderr == (f"pb-exec: prepare bind target {missing} -> {rootfs}/m: "
                        f"stat {missing}: no such file or directory\n")
    assert mounts_under(rootfs) == []

    r = in_sandbox(rootfs, "true", "--bind", "nocolon")
    assert (r.returncode, r.stderr) == (1, 'pb-exec: invalid --bind "nocolon" (expect src:dst)\n')


def test_start_failure_is_reported(rootfs, data_dir):
    r = pb_exec("--rootfs", rootfs, "--bind", f"{data_dir}:/data", "--", "/bin/nope")
    assert (r.returncode, r.stderr) == (1, "pb-exec: start: exec /bin/nope: "
                                           "no such file or directory\n")
    assert mounts_under(rootfs) == []


def test_link_in_root_cannot_aim_a_bind_at_the_host(rootfs, data_dir, base):
    host_dir = os.path.join(base, "host-only")
    os.makedirs(host_dir)
    os.symlink(host_dir, os.path.join(rootfs, "escape"))
    os.makedirs(os.path.join(rootfs, host_dir.lstrip("/")))
    r = in_sandbox(rootfs, "ls /escape/x", "--bind", f"{data_dir}:/escape/x")
    assert r.returncode == 0, r.stderr
    assert os.listdir(host_dir) == []
    assert os.path.isdir(os.path.join(rootfs, host_dir.lstrip("/"), "x"))


def test_debug_records_only_with_debug(rootfs):
    log = "/tmp/pb-exec.log"
    if os.path.exists(log):
        os.unlink(log)
    r = in_sandbox(rootfs, "exit 4", "--uid", "5", "--cap", "kill")
    assert r.returncode == 4 and r.stderr == ""
    assert not os.path.exists(log)

    r = in_sandbox(rootfs, "exit 4", "--uid", "5", "--cap", "kill", "--debug")
    assert r.returncode == 4
    with open(log) as f:
        records = f.read()
    assert records == r.stderr
    lines = records.splitlines()
    assert lines[0] == (f"[pb-exec] rootfs={rootfs} uid=5 cmd=[/bin/sh -c exit 4] "
                        'caps="kill" binds=[]')
    assert "[pb-exec] ambient caps: [5]" in lines
    assert lines[-1] == "[pb-exec] child exited err=exit status 4"
    os.unlink(log)


def child_state(pid):
    """The state letter of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        # Reaped between the open and the read.
        return None


def start_sleeper(rootfs, data_dir):
    proc = subprocess.Popen([PB_EXEC, "--debug", "--rootfs", rootfs, "--bind", f"{data_dir}:/data",
                             "--", "/bin/sleep", "30"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    for line in proc.stderr:
        if "child started pid=" in line:
            return proc, int(line.split("pid=")[1].split(",")[0])
    raise AssertionError("launcher never started its child")


def test_stopping_the_launcher_stops_the_command(rootfs, data_dir):
    # The router stops an app with SIGTERM, then SIGKILL, to the launcher only.
    proc, child = start_sleeper(rootfs, data_dir)
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=10) == 255
    assert child_state(child) in (None, "Z")
    assert mounts_under(rootfs) == []

    proc, child = start_sleeper(rootfs, data_dir)
    proc.kill()
    proc.wait(timeout=10)
    deadline = time.monotonic() + 10
    while child_state(child) not in (None, "Z") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert child_state(child) in (None, "Z")


def tracer_holds(path):
    """Whether a process still has the trace file open: its tracer writes on until the
    last process it follows has ended."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if any(os.readlink(f"/proc/{pid}/fd/{fd}") == path
                   for fd in os.listdir(f"/proc/{pid}/fd")):
                return True
        except OSError:
            pass
    return False


def run_traced(rootfs, base, program, *args, trace_name=None, timeout=600):
    """Runs a test program of ours in the sandbox under the trace; its result and the
    trace's exec records once the tracer has ended."""
    shutil.copy2(os.path.join(BUILD, "test-programs", program),
                 os.path.join(rootfs, "bin", program))
    trace_dir = os.path.join(base, "trace")
    os.makedirs(trace_dir, mode=0o700, exist_ok=True)
    trace = os.path.join(trace_dir, f"exec-{trace_name or program}.log")
    r = pb_exec("--rootfs", rootfs, "--uid", "1234", "--bind", "/proc:/proc", "--trace", trace,
                "--", f"/bin/{program}", *args, timeout=timeout)
    wait_for(lambda: not tracer_holds(trace), what="the tracer to end")
    lines = [json.loads(line) for line in open(trace)]
    assert lines[0]["generation"] == 1 and not [e for e in lines if "folded" in e], lines[:2]
    return r, [e for e in lines if "pid" in e]


def same_sized_stages(r, records):
    # Stage 0 turns address-space randomisation off; every later image lays
    # out its same-sized arguments where the one before had them.
    stages = [e["argv"][2:] for e in records if e["exe"] == "/bin/same-size-exec"]
    assert stages == [[]] + [[str(n)] for n in range(1, 7)], records
    assert len({e["pid"] for e in records}) == 1


def rewritten_arguments(r, records):
    got = dict(line.split(" ", 1) for line in r.stdout.splitlines())
    assert len(got) == 1000
    traced = {str(e["pid"]): e["argv"] for e in records if e["argv"][1:2] == ["got"]}
    # Each record names the argument the new image got, whatever the thread
    # did to the buffer during the exec.
    assert {pid: argv[2] for pid, argv in traced.items()} == got
    return set(got.values())


def seen_though_traced_by_another(r, records):
    # Another process of the app traces the child: the kernel's watch sees
    # its exec all the same, and the exec runs as it would untraced.
    assert (os.WIFEXITED(int(r.stdout)), os.WEXITSTATUS(int(r.stdout))) == (True, 0), r.stdout
    assert [(e["exe"], e["argv"]) for e in records if e["path"] == "/bin/true"] == \
        [("/bin/busybox", ["/bin/true"])], records


@pytest.mark.parametrize("program, args, runs, check", [
    ("same-size-exec", ["6"], 1, same_sized_stages),
    ("traced-exec", ["/bin/true"], 1, seen_though_traced_by_another),
    # 10,000 execs in ten runs, each within one generation of the trace.
    ("argv-rewrite", ["1000"], 10, rewritten_arguments),
], ids=["same-sized self-exec, ASLR off", "an exec traced by the app itself",
        "argument buffer rewritten during the exec"])
def test_trace_records_what_the_new_image_got(rootfs, base, program, args, runs, check):
    seen = set()
    for run in range(runs):
        r, records = run_traced(rootfs, base, program, *args, trace_name=f"{program}-{run}")
        assert r.returncode == 0, r.stderr
        seen |= check(r, records) or set()
    if seen:
        print(f"{program}: {len(seen)} different arguments arrived")


def test_trace_holds_each_exec_where_the_kernel_watch_cannot_load(rootfs, base):
    """Where bpf() is refused the tracer says so and falls back to holding each
    exec: what ran and what failed are in the trace all the same."""
    no_bpf = os.path.join(BUILD, "test-programs", "no-bpf")
    trace_dir = os.path.join(base, "trace")
    os.makedirs(trace_dir, mode=0o700)
    trace = os.path.join(trace_dir, "exec-app.log")
    r = subprocess.run([no_bpf, PB_EXEC, "--rootfs", rootfs, "--uid", "1234", "--bind",
                        "/proc:/proc", "--trace", trace, "--", "/bin/sh", "-c",
                        "/bin/true ran; /bin/missing asked; exit 0"],
                       capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=30)
    assert r.returncode == 0, r.stderr
    assert "exec trace: load exec watch: operation not permitted; " \
        "holding each exec with seccomp and ptrace instead" in r.stderr, r.stderr
    wait_for(lambda: not tracer_holds(trace), what="the tracer to end")
    records = [json.loads(line) for line in open(trace)][1:]
    assert [(e["exe"], e["argv"], "failed" in e) for e in records] == [
        ("/bin/busybox", ["/bin/sh", "-c", "/bin/true ran; /bin/missing asked; exit 0"], False),
        ("/bin/busybox", ["/bin/true", "ran"], False),
        (None, ["/bin/missing", "asked"], True)], records


def test_racing_threads_cannot_make_the_trace_name_a_harmless_program(rootfs, base):
    """Thousands of execs whose path a thread rewrites while they wait, some of
    whose programs die by SIGKILL before they can be read, and half with a
    second, failing exec from another thread: no record names a program that
    did not run, and none that ran is lost."""
    shutil.copy2(os.path.join(BUILD, "test-programs", "exec-race"),
                 os.path.join(rootfs, "bin", "dies"))
    children = 2000
    r, lines = run_traced(rootfs, base, "exec-race", str(children), "/bin/true", "/bin/dies")
    assert r.returncode == 0, r.stderr
    outcome = dict(tuple(map(int, line.split())) for line in r.stdout.split("\n") if line)
    assert len(outcome) == children

    ran, failed = {}, {}
    for entry in lines:
        (failed if "failed" in entry else ran).setdefault(entry["pid"], []).append(entry)
    killed = [pid for pid, status in outcome.items() if os.WIFSIGNALED(status)]
    harmless = [pid for pid, status in outcome.items()
                if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0]
    torn = [pid for pid in outcome if pid not in killed and pid not in harmless]
    # What ran is what the kernel ran, recorded before it could kill itself.
    for pid in killed:
        assert [(e["exe"], e["argv"]) for e in ran.get(pid, [])] == [("/bin/dies", ["true"])], \
            ran.get(pid)
    for pid in harmless:
        assert [(e["exe"], e["argv"]) for e in ran.get(pid, [])] == \
            [("/bin/busybox", ["true"])], ran.get(pid)
    # A torn path ran nothing; its exec is there as one that failed.
    for pid in torn:
        assert pid not in ran and failed.get(pid), pid
    # The second thread's exec of a missing program failed, or was cut short
    # by the other exec: it never stands for a program that ran.
    assert all(e["exe"] is None and e["failed"] for es in failed.values() for e in es)
    print(f"{children} children: {len(harmless)} ran the harmless program, {len(killed)} the one "
          f"that died at once, {len(torn)} asked for a torn path")
    # No exec waits for the tracer, so the kernel may take every path before
    # it is rewritten; a program that dies at once is recorded all the same.
    assert harmless
    r, dies = run_traced(rootfs, base, "exec-race", trace_name="dies")
    assert r.returncode == -signal.SIGKILL or r.returncode in (137, 255), r.returncode
    assert [(e["exe"], e["argv"]) for e in dies] == [("/bin/exec-race", ["/bin/exec-race"])], dies


def test_trace_only_keeps_setuid_programs_working(base):
    """A level-2 start runs under the trace on the host: a setuid program it starts
    gets its owner's rights as it would untraced, and is in the trace."""
    program = os.path.join(base, "id")
    shutil.copy2("/usr/bin/id", program)
    os.chmod(program, 0o4755)
    trace_dir = os.path.join(base, "trace")
    os.makedirs(trace_dir, mode=0o700)
    trace = os.path.join(trace_dir, "exec-host.log")
    r = pb_exec("--trace-only", "--trace", trace, "--trace-source", "host", "--",
                "/usr/bin/setpriv", "--reuid=1234", "--regid=1234", "--clear-groups",
                program, "-u")
    assert (r.returncode, r.stdout) == (0, "0\n"), r.stderr
    wait_for(lambda: not tracer_holds(trace), what="the tracer to end")
    ran = [json.loads(line) for line in open(trace)]
    assert [e["argv"] for e in ran if e.get("exe") == program] == [[program, "-u"]], ran
