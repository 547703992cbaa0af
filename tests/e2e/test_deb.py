# SPDX-License-Identifier: Apache-2.0
"""The Debian package (`make deb`): what lintian and systemd-analyze say of it,
and its life on a host: installed with dpkg into the world's /usr, /etc and
/var, run the way its unit runs the router, upgraded, removed and purged; then
the same with systemd itself, booted in a container inside the world.
"""
import glob
import hashlib
import json
import os
import re
import resource
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import time

import pytest
import requests

from helpers import (BUILD, EXAMPLES, REPO, Router, app_processes, fetch_text, kill_app_processes,
                     upload, wait_for)

VERSION = open(os.path.join(REPO, "VERSION")).read().strip()
UNIT = "/lib/systemd/system/proofbed.service"
DATA_DIR = "/etc/log/apps/proofbed"
DATA_FS = "/etc/log"
PASSWORD_FILE = "/etc/proofbed/password"
SETTINGS = "/etc/default/proofbed"
# Firmware files the world brings along for the other tests, which the
# package makes or ships itself.
WORLD_FIRMWARE = ["/etc/release", "/usr/corvane/script/utils/check_addrpool.lua"]
# systemd's search path for system services.
SYSTEMD_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin"
# Where the router's blocklist would come from: nothing answers there, so no
# test traffic leaves the world.
LOCAL_BLOCKLIST = "PB_BLOCKLIST_URL=http://127.0.0.1:9/blockname.json\n"


@pytest.fixture(scope="module")
def deb():
    found = glob.glob(os.path.join(BUILD, "deb", "proofbed_*_amd64.deb"))
    assert len(found) == 1, f"no single package in {BUILD}/deb: run `make deb` first ({found})"
    return found[0]


def run(argv, **kw):
    result = subprocess.run(argv, capture_output=True, text=True, **kw)
    assert result.returncode == 0, f"{argv}: {result.returncode}\n{result.stdout}{result.stderr}"
    return result.stdout + result.stderr


def package_state():
    result = subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Abbrev}", "proofbed"],
                            capture_output=True, text=True)
    return result.stdout.strip() if result.returncode == 0 else "absent"


def listing(*roots, skip=()):
    """Every path below the roots, skipped subtrees left out."""
    paths = set()
    for root in roots:
        for dirpath, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if os.path.join(dirpath, d) not in skip]
            paths.update(os.path.join(dirpath, name) for name in dirs + files)
    return paths


def host_listing():
    return listing("/etc", "/var/lib", skip={"/var/lib/dpkg", "/var/lib/apt"})


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def end_package_processes():
    """Routers and apps a failed test left running."""
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and "/usr/lib/proofbed/" in os.readlink(f"/proc/{entry}/exe"):
                os.kill(int(entry), signal.SIGKILL)
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            pass


@pytest.fixture
def plain_host(tmp_path):
    """The world as a plain Debian host without the package: no device file,
    no address-pool script, no man-db index to refresh (which only costs
    time). Whatever a test leaves is purged, and the world's firmware files
    come back for the tests after it."""
    saved = {}
    for path in WORLD_FIRMWARE:
        if os.path.exists(path):
            saved[path] = tmp_path / os.path.basename(path)
            shutil.move(path, saved[path])
    if os.path.exists("/var/lib/man-db/auto-update"):
        os.remove("/var/lib/man-db/auto-update")
    # The world's /etc is an overlay, on which the kernel stacks no app
    # overlay: the data directory gets a file system of its own, as a host's
    # /etc is.
    made_data_fs = not os.path.exists(DATA_FS)
    os.makedirs(DATA_FS, exist_ok=True)
    run(["mount", "-t", "tmpfs", "pb-deb-data", DATA_FS])
    assert package_state() in ("absent", "un"), "the package is installed before the test"
    yield tmp_path
    end_package_processes()
    kill_app_processes()
    subprocess.run(["dpkg", "--purge", "proofbed"], capture_output=True)
    for path, copy in saved.items():
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.move(copy, path)
    subprocess.run(["umount", "-R", "-l", DATA_FS], capture_output=True)
    if made_data_fs:
        os.rmdir(DATA_FS)


def test_lintian_is_clean_at_warning_level(deb):
    result = subprocess.run(["lintian", "--fail-on", "error,warning", deb],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


def unit_service():
    """The [Service] entries of the installed unit: name → values in order."""
    entries, section = {}, None
    for line in open(UNIT):
        line = line.strip()
        if line.startswith("["):
            section = line
        elif section == "[Service]" and line and line[0] not in "#;":
            name, _, value = line.partition("=")
            entries.setdefault(name.strip(), []).append(value.strip())
    return entries


def read_environment_file(path):
    """NAME=value lines as systemd reads them: comments skipped, quotes taken off."""
    env = {}
    for line in open(path):
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        name, _, value = line.partition("=")
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] and value[0] in "'\"":
            value = value[1:-1]
        env[name.strip()] = value
    return env


def set_closest_limit(which, wanted):
    """As systemd sets a unit's limit: the one asked for or, where raising the
    hard limit is not allowed (no CAP_SYS_RESOURCE), as near to it as may be."""
    try:
        resource.setrlimit(which, (wanted, wanted))
    except ValueError:
        closest = min(wanted, resource.getrlimit(which)[1])
        resource.setrlimit(which, (closest, closest))


class ServiceRouter(Router):
    """pb-router as proofbed.service runs it: its ExecStart with the
    environment systemd would hand over (its environment files in order, a
    NOTIFY_SOCKET) and its descriptor limit. Ready when it says so; stopped
    as KillMode=process stops it, by SIGTERM to the router alone."""

    def __init__(self, workdir):
        service = unit_service()
        env = {"PATH": SYSTEMD_PATH}
        for entry in service["EnvironmentFile"]:
            path = entry.removeprefix("-")
            if entry.startswith("-") and not os.path.exists(path):
                continue
            env.update(read_environment_file(path))
        super().__init__(env.get("PB_DATA_DIR") or DATA_DIR)
        self.env = env
        self.port = int(env.get("PB_PORT") or 7600)
        self.password = env["PB_PASS"]
        self.command = shlex.split(service["ExecStart"][0])
        self.descriptors = int(service["LimitNOFILE"][0])
        self.workdir = workdir
        self.log_path = os.path.join(workdir, "service.log")

    def start(self, timeout=120):
        notify_path = os.path.join(self.workdir, "notify")
        if os.path.exists(notify_path):
            os.remove(notify_path)
        limit = self.descriptors
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as notify:
            notify.bind(notify_path)
            notify.settimeout(0.5)
            self.log_file = open(self.log_path, "ab")
            self.proc = subprocess.Popen(
                self.command, env=dict(self.env, NOTIFY_SOCKET=notify_path),
                stdin=subprocess.DEVNULL, stdout=self.log_file, stderr=subprocess.STDOUT,
                preexec_fn=lambda: set_closest_limit(resource.RLIMIT_NOFILE, limit))
            deadline = time.time() + timeout
            while True:
                assert self.proc.poll() is None, f"router exited {self.proc.returncode}:\n{self.log()}"
                assert time.time() < deadline, "no readiness reported:\n" + self.log()
                try:
                    message = notify.recv(4096)
                except socket.timeout:
                    continue
                assert message == b"READY=1"
                break
        # Ready means listening: the first try is answered.
        assert self.get("/api/apps").status_code == 200
        return self

    def stop(self):
        self.kill(signal.SIGTERM)


def repacked(deb, version, workdir):
    """The package as a rebuild of a later version would be: the same files,
    a higher version in its control file and in the router's version manifest."""
    tree = os.path.join(workdir, "repack")
    run(["dpkg-deb", "-R", deb, tree])
    control = os.path.join(tree, "DEBIAN", "control")
    text = re.sub(r"^Version: .*$", f"Version: {version}", open(control).read(), flags=re.M)
    open(control, "w").write(text)
    manifest = "usr/lib/proofbed/manifest.json"
    with open(os.path.join(tree, manifest), "w") as f:
        json.dump({"version": version}, f)
    sums = os.path.join(tree, "DEBIAN", "md5sums")
    lines = [f"{hashlib.md5(open(os.path.join(tree, manifest), 'rb').read()).hexdigest()}  {manifest}"
             if line.endswith("  " + manifest) else line
             for line in open(sums).read().splitlines()]
    open(sums, "w").write("\n".join(lines) + "\n")
    out = os.path.join(workdir, f"proofbed_{version}_amd64.deb")
    run(["dpkg-deb", "--root-owner-group", "-b", tree, out])
    return out


def assert_installed_files():
    for program in ("/usr/sbin/pb-router", "/usr/bin/pb-sign",
                    "/usr/lib/proofbed/router/bin/pb-router", "/usr/lib/proofbed/router/bin/pb-exec",
                    "/usr/lib/proofbed/router/bin/pb-term"):
        assert os.access(program, os.X_OK), program
    assert os.path.realpath("/usr/lib/proofbed/router/bin/ttyd") == "/usr/lib/proofbed/router/bin/pb-term"
    assert json.load(open("/usr/lib/proofbed/manifest.json")) == {"version": VERSION}
    assert os.access("/usr/lib/proofbed/rootfs/usr/lib/pb-shim/pb-shim", os.X_OK)
    assert os.path.isfile("/usr/lib/proofbed/rootfs/usr/lib/pb-shim/config.json")
    assert stat.S_IMODE(os.stat("/usr/lib/proofbed/rootfs/tmp").st_mode) == 0o1777
    assert os.path.realpath("/usr/corvane/script/utils/check_addrpool.lua") == \
        "/usr/lib/proofbed/firmware/check_addrpool.lua"
    for page in ("man8/pb-router.8", "man1/pb-sign.1", "man8/pb-exec.8", "man8/pb-term.8",
                 "man8/pb-shim.8"):
        assert os.path.exists(f"/usr/share/man/{page}.gz"), page
    assert "xterm.js" in open("/usr/share/doc/proofbed/copyright").read()
    conffiles = run(["dpkg-query", "-W", "-f", "${Conffiles}", "proofbed"])
    assert SETTINGS in conffiles
    # Every setting is there, commented, with its default.
    assert re.search(r"^#PB_PORT=7600$", open(SETTINGS).read(), flags=re.M)


def assert_made_for_this_host(greeting):
    password = open(PASSWORD_FILE).read()
    assert re.fullmatch(r"PB_PASS=[A-Za-z0-9]{24}\n", password)
    info = os.stat(PASSWORD_FILE)
    assert (info.st_uid, stat.S_IMODE(info.st_mode)) == (0, 0o600)
    assert password.strip().split("=")[1] not in greeting
    assert "http://" in greeting and ":7600/" in greeting and PASSWORD_FILE in greeting
    gwid = re.search(r"^GWID=(.*)$", open("/etc/release").read(), flags=re.M).group(1)
    assert re.fullmatch(r"[0-9a-f]{32}", gwid)
    for key in ("keys/corvane-official.pub", "keys/pb-host.pub"):
        assert os.path.isfile(os.path.join(DATA_DIR, key)), key
    for key in ("test-keys/publisher.pem", "test-keys/pb-host.pem"):
        assert stat.S_IMODE(os.stat(os.path.join(DATA_DIR, key)).st_mode) == 0o600, key
    assert "TEST publisher key" in greeting
    assert os.path.realpath(os.path.join(DATA_DIR, "rootfs")) == "/usr/lib/proofbed/rootfs"


def app_answers(router, app):
    """The app's page, once the panel answers and counts the app as running."""
    try:
        record = router.api("/api/apps")["data"][app]
    except requests.ConnectionError:
        return None
    return record["state"] == "running" and fetch_text(f"http://{record['ip']}:8080/")


def bridge_subnet():
    shown = run(["ip", "-o", "-4", "addr", "show", "dev", "br-pb"])
    address = re.search(r" inet (\d+\.\d+\.\d+)\.\d+/24 ", shown).group(1)
    return address + ".0/24"


def dns_servers_on(subnet):
    """The apps' DNS servers listening on an address of the subnet."""
    listen = "--listen-address=" + subnet.rsplit(".", 1)[0] + "."
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            words = open(f"/proc/{pid}/cmdline", "rb").read().decode(errors="replace").split("\0")
        except OSError:
            continue
        if words[0].endswith("dnsmasq") and any(w.startswith(listen) for w in words):
            found.append(f"dns server {pid}")
    return found


def network_left(subnet):
    """What of the router's network the host still has: the bridge, app
    namespaces, rules naming the bridge or the app subnet in any table, the
    apps' DNS server."""
    left = dns_servers_on(subnet)
    if subprocess.run(["ip", "link", "show", "br-pb"], capture_output=True).returncode == 0:
        left.append("bridge br-pb")
    left += [line for line in run(["ip", "netns", "list"]).splitlines() if line.startswith("app-")]
    left += [line for line in run(["iptables-save"]).splitlines()
             if line.startswith("-A") and ("br-pb" in line or subnet in line)]
    return left


def test_install_run_upgrade_remove_purge(deb, plain_host):
    workdir = str(plain_host)
    before = host_listing()

    greeting = run(["dpkg", "-i", deb])
    assert package_state() == "ii"
    assert_installed_files()
    assert_made_for_this_host(greeting)
    run(["systemd-analyze", "verify", UNIT])
    made = {path: digest(path) for path in
            (PASSWORD_FILE, "/etc/release", os.path.join(DATA_DIR, "test-keys/publisher.pem"))}
    with open(SETTINGS, "a") as f:
        f.write(LOCAL_BLOCKLIST)

    router = ServiceRouter(workdir).start()
    assert router.api("/api/system")["data"]["version"] == VERSION
    assert router.api("/api/system")["data"]["rootfs_ver"].startswith("pb-rootfs-1")
    upload(router, os.path.join(EXAMPLES, "webdemo.vpk"))
    assert router.api("/api/start", params={"app": "webdemo"}) == {"code": 0, "msg": "ok"}
    assert wait_for(lambda: app_answers(router, "webdemo"), what="the app's page")
    uid = router.api("/api/apps")["data"]["webdemo"]["uid"]
    environment = open(f"/proc/{app_processes(uid)[0]}/environ", "rb").read()
    assert b"NOTIFY_SOCKET" not in environment and b"PB_PASS" not in environment

    # Upgrade while the router runs; systemd restarts it afterwards, and the
    # app, still running, is taken over by the new router's boot start.
    upgrade = repacked(deb, VERSION + "+1", workdir)
    greeting = run(["dpkg", "-i", upgrade])
    assert package_state() == "ii"
    assert "Password made now" not in greeting and "TEST publisher key" not in greeting
    assert {path: digest(path) for path in made} == made
    assert LOCAL_BLOCKLIST in open(SETTINGS).read()
    router.stop()
    assert app_processes(uid), "the app ended with the router"
    router = ServiceRouter(workdir).start()
    assert router.api("/api/system")["data"]["version"] == VERSION + "+1"
    assert wait_for(lambda: app_answers(router, "webdemo"), what="the app after the upgrade")

    # The removal stops the app through the router, ends the router (here
    # not the service's, which systemd would stop) and takes down what it
    # left on the host: every copy of its rules too, such as one an older
    # router added at each start.
    subnet = bridge_subnet()
    run(["iptables", "-t", "nat", "-A", "POSTROUTING", "-s", subnet, "-j", "MASQUERADE"])
    left = network_left(subnet)
    assert "bridge br-pb" in left and "app-webdemo" in " ".join(left), left
    assert any(line.startswith("dns server") for line in left), left
    assert sum(f"-s {subnet} " in line for line in left) == 2, left
    removal = run(["dpkg", "-r", "proofbed"])
    wait_for(lambda: not app_processes(uid), what="the app's processes to end")
    router.proc.wait(timeout=30)
    assert re.search(r"removed: bridge br-pb, \d+ app namespace\(s\) [^,]*\bapp-webdemo\b", removal), \
        removal
    assert network_left(subnet) == []
    assert package_state() == "rc"
    assert not os.path.exists("/usr/sbin/pb-router")
    assert os.path.isdir(os.path.join(DATA_DIR, "apps", "webdemo"))
    assert {path: digest(path) for path in made} == made

    run(["dpkg", "-P", "proofbed"])
    assert package_state() == "absent"
    assert host_listing() == before


def reconfigure(data_dir):
    """PB_DATA_DIR set in the settings, then the package configured again."""
    with open(SETTINGS, "a") as f:
        f.write(f"PB_DATA_DIR={data_dir}\n")
    return run(["/var/lib/dpkg/info/proofbed.postinst", "configure", VERSION])


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


OUTSIDE = os.path.join(DATA_FS, "outside")
BOUND = os.path.join(DATA_FS, "bound")
EXISTING = os.path.join(DATA_FS, "existing")


def data_dir_existed():
    """PB_DATA_DIR at a directory that was there before: it stays, with its files."""
    write(os.path.join(EXISTING, "precious"), "mine\n")
    before = listing(EXISTING)
    greeting = reconfigure(EXISTING)
    assert f"The data directory {EXISTING} was there before" in greeting, greeting
    assert os.path.isdir(os.path.join(EXISTING, "keys"))
    # Its files and the router's stay; the links into the package go.
    return (lambda: before <= listing(EXISTING)
            and open(os.path.join(EXISTING, "precious")).read() == "mine\n"
            and os.path.isfile(os.path.join(EXISTING, "test-keys", "publisher.pem"))
            and not {"rootfs", ".pb_rootfs_v1"} & set(os.listdir(EXISTING))
            and not os.path.exists(DATA_DIR),
            f"proofbed: kept {EXISTING}, which was there before the installation, "
            "with the router's keys test-keys")


def link_and_bind_mount_inside():
    """A link out of the data directory and a bind mount of the same file
    system inside it: nothing outside goes."""
    write(os.path.join(OUTSIDE, "a"), "a\n")
    write(os.path.join(BOUND, "b"), "b\n")
    os.symlink(OUTSIDE, os.path.join(DATA_DIR, "link-out"))
    point = os.path.join(DATA_DIR, "apps", "x", "mnt")
    os.makedirs(point)
    run(["mount", "--bind", BOUND, point])
    assert os.stat(point).st_dev == os.stat(DATA_DIR).st_dev
    return (lambda: listing(OUTSIDE, BOUND) == {os.path.join(OUTSIDE, "a"), os.path.join(BOUND, "b")}
            and listing(DATA_DIR) == {os.path.join(DATA_DIR, p) for p in
                                      ("apps", "apps/x", "apps/x/mnt", "apps/x/mnt/b")},
            f"proofbed: kept {point}: a file system is mounted there")


def data_dir_is_a_mount_point():
    """The data directory itself a mount point (here bound onto itself, its
    mark included): kept whole."""
    run(["mount", "--bind", DATA_DIR, DATA_DIR])
    before = listing(DATA_DIR)
    # Untouched, but for the lock the removal's teardown took in it.
    return (lambda: bool(before)
            and listing(DATA_DIR) - {os.path.join(DATA_DIR, ".pb-router.lock")} == before,
            f"proofbed: kept {DATA_DIR}: a file system is mounted on it")


@pytest.mark.parametrize("arrange", [data_dir_existed, link_and_bind_mount_inside,
                                     data_dir_is_a_mount_point])
def test_purge_deletes_only_what_the_installation_made(deb, plain_host, arrange):
    run(["dpkg", "-i", deb])
    assert os.path.isfile(os.path.join(DATA_DIR, ".made-by-proofbed-installation"))
    left_as_expected, note = arrange()
    before = listing(DATA_FS)
    purge = run(["dpkg", "-P", "proofbed"])
    after = listing(DATA_FS)
    print("before the purge:", *sorted(before), "after it:", *sorted(after), sep="\n  ")
    assert note in purge, purge
    assert left_as_expected(), sorted(after)
    assert not os.path.exists("/var/lib/proofbed")


class Container:
    """systemd booted as the first process of a container inside the world
    (systemd-container.sh); commands run in it through nsenter."""

    SCRIPT = os.path.join(os.path.dirname(__file__), "systemd-container.sh")

    def __init__(self, workdir):
        self.cgroup = f"pb-test-{os.getpid()}"
        self.log_path = os.path.join(workdir, "container.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([self.SCRIPT, self.cgroup], stdout=log,
                                         stderr=subprocess.STDOUT)
        self.pid = None

    def boot(self, timeout=60):
        """None once systemd runs its default target, else why it does not."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                return f"the container ended ({self.proc.returncode}): {open(self.log_path).read()}"
            self.pid = self.pid or self._systemd_pid()
            if self.pid and self.output(["systemctl", "is-system-running"]) in ("running",
                                                                                 "degraded"):
                return None
            time.sleep(0.2)
        return "systemd did not finish booting: " + (
            self.output(["systemctl", "list-jobs", "--no-pager"]) if self.pid else "no process")

    def _systemd_pid(self):
        try:
            children = open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children").read().split()
            pid = int(children[0])
            return pid if open(f"/proc/{pid}/comm").read().strip() == "systemd" else None
        except (FileNotFoundError, IndexError, ValueError):
            return None

    def output(self, argv):
        result = subprocess.run(["nsenter", "-t", str(self.pid), "-a"] + argv,
                                capture_output=True, text=True)
        return result.stdout.strip()

    def run(self, argv):
        return run(["nsenter", "-t", str(self.pid), "-a"] + argv)

    def end(self):
        if self.pid:
            os.kill(self.pid, signal.SIGKILL)
        self.proc.wait(timeout=30)
        groups = subprocess.run(["find", "/sys/fs/cgroup", "-type", "d", "-name", self.cgroup,
                                 "-prune"], capture_output=True, text=True).stdout.split()
        for group in groups:
            wait_for(lambda: subprocess.run(["find", group, "-depth", "-type", "d", "-exec",
                                             "rmdir", "{}", "+"],
                                            capture_output=True).returncode == 0,
                     what=f"{group} to empty")


@pytest.fixture
def container(plain_host, deb):
    """A booted container with the package at hand in /var/tmp (its /tmp is its own)."""
    shared = "/var/tmp/pb-deb-test"
    os.makedirs(shared, exist_ok=True)
    shutil.copy(deb, shared)
    box = Container(str(plain_host))
    reason = box.boot()
    try:
        if reason:
            pytest.skip(f"systemd cannot be booted in a container here: {reason}")
        box.deb = os.path.join(shared, os.path.basename(deb))
        yield box
    finally:
        box.end()
        shutil.rmtree(shared)


def panel_client(workdir):
    """The panel of the service with its installed settings."""
    client = Router(DATA_DIR)
    client.password = read_environment_file(PASSWORD_FILE)["PB_PASS"]
    client.port = 7600
    client.log_path = os.path.join(workdir, "container.log")
    return client


def test_service_under_systemd(container, plain_host):
    policy = "/usr/sbin/policy-rc.d"
    with open(policy, "w") as f:
        f.write("#!/bin/sh\nexit 101\n")
    os.chmod(policy, 0o755)
    try:
        container.run(["dpkg", "-i", container.deb])
    finally:
        os.remove(policy)
    assert container.output(["systemctl", "is-enabled", "proofbed"]) == "enabled"
    assert container.output(["systemctl", "is-active", "proofbed"]) == "inactive", \
        "started although policy-rc.d forbids it"

    with open(SETTINGS, "a") as f:
        f.write(LOCAL_BLOCKLIST)
    # Ready once the panel listens: the start returns only then.
    container.run(["systemctl", "start", "proofbed"])
    router = panel_client(str(plain_host))
    assert router.get("/api/apps").status_code == 200
    upload(router, os.path.join(EXAMPLES, "webdemo.vpk"))
    assert router.api("/api/start", params={"app": "webdemo"}) == {"code": 0, "msg": "ok"}
    assert wait_for(lambda: app_answers(router, "webdemo"), what="the app's page")
    record = router.api("/api/apps")["data"]["webdemo"]
    uid, page = record["uid"], f"http://{record['ip']}:8080/"

    restarted = time.monotonic()
    container.run(["systemctl", "restart", "proofbed"])
    assert wait_for(lambda: app_answers(router, "webdemo"),
                    timeout=max(0, 10 - (time.monotonic() - restarted)),
                    what="the app and the panel within 10 s of the restart")

    # A router that dies is started again, and takes the app over once more.
    container.run(["systemctl", "kill", "--kill-whom=main", "--signal=KILL", "proofbed"])
    wait_for(lambda: container.output(["systemctl", "show", "-P", "NRestarts", "proofbed"]) == "1",
             timeout=30, what="systemd to restart the router")
    assert wait_for(lambda: app_answers(router, "webdemo"), timeout=30, what="the app")

    container.run(["systemctl", "stop", "proofbed"])
    assert container.output(["systemctl", "is-active", "proofbed"]) == "inactive"
    assert app_processes(uid) and fetch_text(page), "the app ended with the service"

    # The router's own lines of its three starts, each with its own stamp
    # and nothing in front.
    journal = container.output(["journalctl", "-u", "proofbed", "-o", "cat", "--no-pager"])
    listening = [line for line in journal.splitlines() if "[pb] panel listening" in line]
    assert len(listening) == 3, journal
    for line in listening:
        assert re.fullmatch(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d main\.cpp:\d+: \[pb\] panel "
                            r"listening on http://0\.0\.0\.0:7600/ \(br-pb: http://[\d.]+/\)", line)

    # The stopped router is started once more to stop the apps it left,
    # then stopped by systemd, and the network it left goes.
    subnet = bridge_subnet()
    container.run(["dpkg", "-r", "proofbed"])
    wait_for(lambda: not app_processes(uid), what="the app's processes to end")
    assert container.output(["systemctl", "is-active", "proofbed"]) == "inactive"
    assert os.path.isdir(os.path.join(DATA_DIR, "apps", "webdemo"))
    assert network_left(subnet) == []
    container.run(["dpkg", "-P", "proofbed"])
    assert not os.path.exists(DATA_DIR)
    assert not os.path.exists("/etc/systemd/system/multi-user.target.wants/proofbed.service")
