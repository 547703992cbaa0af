"""Fixtures that run the real pb-router inside the test world.

The world (see run-in-world.sh) is a private mount, network and pid namespace,
so the bridge, NAT rules, app namespaces and firmware files the router touches
are thrown away with it.
"""
import os
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest
import requests

BUILD = os.environ.get("PB_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
BIN = os.path.join(BUILD, "bin")
REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def in_world():
    return os.environ.get("PB_WORLD") == "1"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Router:
    """One pb-router process with its own data directory."""

    def __init__(self, data_dir, env_overrides=None):
        self.data_dir = data_dir
        self.port = free_port()
        self.user = "admin"
        self.password = secrets.token_hex(8)
        self.env = {
            "PATH": os.environ["PATH"],
            "PB_PORT": str(self.port),
            "PB_PASS": self.password,
            "PB_DATA_DIR": data_dir,
            "PB_SUBNET": "172.18.50.0/24",
            # Nothing answers there: the first refresh fails at once and the
            # list stays empty unless a test serves one.
            "PB_BLOCKLIST_URL": "http://127.0.0.1:9/blockname.json",
        }
        self.env.update(env_overrides or {})
        self.env = {k: v for k, v in self.env.items() if v is not None}
        self.log_path = os.path.join(os.path.dirname(data_dir), "router.log")
        self.proc = None

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def auth(self):
        return (self.user, self.password)

    def start(self, wait=True):
        self.log_file = open(self.log_path, "ab")
        self.proc = subprocess.Popen([os.path.join(BIN, "pb-router")], env=self.env,
                                     stdout=self.log_file, stderr=subprocess.STDOUT)
        if wait:
            self.wait_listening()
        return self

    def wait_listening(self, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"router exited {self.proc.returncode}:\n{self.log()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("router did not start listening:\n" + self.log())

    def wait_exit(self, timeout=30):
        return self.proc.wait(timeout=timeout)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def get(self, path, **kw):
        kw.setdefault("auth", self.auth)
        kw.setdefault("allow_redirects", False)
        return requests.get(self.url + path, timeout=60, **kw)

    def post(self, path, **kw):
        kw.setdefault("auth", self.auth)
        kw.setdefault("allow_redirects", False)
        return requests.post(self.url + path, timeout=300, **kw)

    def api(self, path, method="GET", **kw):
        r = (self.get if method == "GET" else self.post)(path, **kw)
        assert r.status_code == 200, (r.status_code, r.text)
        return r.json()

    def kill(self, sig=signal.SIGKILL):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait(timeout=30)


def kill_app_processes():
    """Apps outlive a killed router; the next test must not meet them."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.stat(f"/proc/{entry}").st_uid >= 1000:
                os.kill(int(entry), signal.SIGKILL)
        except (FileNotFoundError, ProcessLookupError):
            pass


def clear_app_namespaces():
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        name = line.split()[0] if line.split() else ""
        if name.startswith("app-"):
            subprocess.run(["ip", "netns", "del", name], capture_output=True)


@pytest.fixture(scope="session")
def dev_keys():
    """One set of development keys per test run (RSA key generation is slow)."""
    d = tempfile.mkdtemp(prefix="pb-keys-", dir="/tmp")
    subprocess.run([os.path.join(REPO, "scripts", "make-dev-keys.sh"), d], check=True,
                   capture_output=True)
    return d


def prepare_data_dir(data, keys):
    """A data directory as an installation lays it out: trusted keys and the base root."""
    os.makedirs(data, exist_ok=True)
    if not os.path.exists(os.path.join(data, "keys")):
        shutil.copytree(os.path.join(keys, "keys"), os.path.join(data, "keys"))
    rootfs = os.path.join(BUILD, "rootfs")
    if os.path.isdir(rootfs) and not os.path.exists(os.path.join(data, "rootfs")):
        os.symlink(os.path.abspath(rootfs), os.path.join(data, "rootfs"))


@pytest.fixture
def workdir():
    d = tempfile.mkdtemp(prefix="pb-e2e-", dir="/tmp")
    yield d
    subprocess.run(["umount", "-R", "-l", d], capture_output=True)
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def make_router(workdir, dev_keys):
    """Factory: make_router(env_overrides) → a started Router on a fresh data dir."""
    if not in_world():
        pytest.fail("end-to-end tests run inside the test world: use tests/e2e/run-in-world.sh")
    routers = []

    def make(env_overrides=None, start=True, data_dir=None):
        data = data_dir or os.path.join(workdir, f"data{len(routers)}")
        prepare_data_dir(data, dev_keys)
        router = Router(data, env_overrides)
        routers.append(router)
        return router.start() if start else router

    yield make
    for router in routers:
        router.kill()
    kill_app_processes()
    clear_app_namespaces()


@pytest.fixture
def router(make_router):
    return make_router()
