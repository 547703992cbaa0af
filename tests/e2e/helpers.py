# SPDX-License-Identifier: Apache-2.0
"""What the end-to-end tests share besides fixtures: where the build is, the
router process, packages made on the fly, uploads and waiting.
"""
import json
import os
import resource
import secrets
import shutil
import signal
import socket
import subprocess
import time

import pytest
import requests

BUILD = os.environ.get("PB_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
BIN = os.path.join(BUILD, "bin")
REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLES = os.path.join(BUILD, "examples")


def require_world():
    if os.environ.get("PB_WORLD") != "1":
        pytest.fail("end-to-end tests run inside the test world: use tests/e2e/run-in-world.sh")


# Ports the tests hand out lie below the world's range of ports for outgoing
# connections (see world-inside.sh), so none is ever taken by a connection,
# and none is handed out twice in a run.
_next_port = 20000
EPHEMERAL_FIRST = 40000


def _bindable(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("0.0.0.0", port))
            return True
        except OSError:
            return False


def free_ports(count):
    """The first of `count` consecutive ports nothing listens on."""
    global _next_port
    while _next_port + count <= EPHEMERAL_FIRST:
        first = _next_port
        _next_port += count
        if all(_bindable(p) for p in range(first, first + count)):
            return first
    raise AssertionError("the tests ran out of ports")


def free_port():
    return free_ports(1)


# Ports for the pages of the apps installed on a test router; apps beyond
# keep their pages on the shared app port.
APP_PORTS = 16



# Endpoints that change state take POST only; api() sends them that way.
STATE_CHANGES = {"/api/start", "/api/stop", "/api/restart-all", "/api/uninstall", "/api/clear-apps",
                 "/api/clear-logs", "/api/runtime-mode", "/api/install", "/api/install-url",
                 "/api/debug-open", "/api/debug-close"}


class Router:
    """One pb-router process with its own data directory."""

    def __init__(self, data_dir, env_overrides=None, descriptor_limit=None):
        self.data_dir = data_dir
        # Soft and hard RLIMIT_NOFILE of the router process; None: inherited.
        self.descriptor_limit = descriptor_limit
        self.port = free_ports(2 + APP_PORTS)
        self.web_port = self.port + 1
        self.app_ports = (self.port + 2, self.port + 1 + APP_PORTS)
        self.user = "admin"
        self.password = secrets.token_hex(8)
        self.env = {
            "PATH": os.environ["PATH"],
            "PB_PORT": str(self.port),
            "PB_WEB_PORT": str(self.web_port),
            "PB_APP_PORTS": "%d-%d" % self.app_ports,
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
    def web_url(self):
        """The app listener: app pages on an origin of their own."""
        return f"http://127.0.0.1:{self.web_port}"

    def app_port(self, app):
        """The port of the app's own pages, as its record keeps it."""
        return self.api("/api/apps")["data"][app]["page_port"]

    def app_url(self, app):
        return f"http://127.0.0.1:{self.app_port(app)}"

    @property
    def auth(self):
        return (self.user, self.password)

    def start(self, wait=True):
        self.log_file = open(self.log_path, "ab")
        limit = self.descriptor_limit
        self.proc = subprocess.Popen(
            [os.path.join(BIN, "pb-router")], env=self.env, stdout=self.log_file,
            stderr=subprocess.STDOUT,
            preexec_fn=None if limit is None else
            lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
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
        kw.setdefault("timeout", 60)
        return requests.get(self.url + path, **kw)

    def post(self, path, **kw):
        kw.setdefault("auth", self.auth)
        kw.setdefault("allow_redirects", False)
        return requests.post(self.url + path, timeout=300, **kw)

    def api(self, path, method=None, **kw):
        method = method or ("POST" if path in STATE_CHANGES else "GET")
        r = (self.get if method == "GET" else self.post)(path, **kw)
        assert r.status_code == 200, (r.status_code, r.text)
        return r.json()

    def kill(self, sig=signal.SIGKILL):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait(timeout=30)


def _processes(matches):
    """The pids in /proc for which matches(pid) holds; gone processes are skipped."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and matches(entry):
                found.append(int(entry))
        except (FileNotFoundError, ProcessLookupError):
            pass
    return found


def kill_app_processes():
    """Apps outlive a killed router; the next test must not meet them."""
    for pid in _processes(lambda p: os.stat(f"/proc/{p}").st_uid >= 1000):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def end_terminal_servers():
    """A killed router leaves its terminal servers running, holding their
    ports: the next test's router must find 8101 free."""
    server = os.path.realpath(os.path.join(BIN, "pb-term"))
    for pid in _processes(lambda p: os.readlink(f"/proc/{p}/exe") == server):
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            continue
        wait_for(lambda: not os.path.exists(f"/proc/{pid}"), what="pb-term to end")


def clear_app_namespaces():
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        name = line.split()[0] if line.split() else ""
        if name.startswith("app-"):
            subprocess.run(["ip", "netns", "del", name], capture_output=True)


def prepare_data_dir(data, keys):
    """A data directory as an installation lays it out: trusted keys and the base root."""
    os.makedirs(data, exist_ok=True)
    if not os.path.exists(os.path.join(data, "keys")):
        shutil.copytree(os.path.join(keys, "keys"), os.path.join(data, "keys"))
    rootfs = os.path.join(BUILD, "rootfs")
    if os.path.isdir(rootfs) and not os.path.exists(os.path.join(data, "rootfs")):
        os.symlink(os.path.abspath(rootfs), os.path.join(data, "rootfs"))


def make_package(path, files, top="demo", mode=0o644):
    """A .vpk made with GNU tar from a dict of relative path → text (or bytes)."""
    root = os.path.join(os.path.dirname(path), "src-" + os.path.basename(path))
    for rel, content in files.items():
        full = os.path.join(root, top, rel) if top else os.path.join(root, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
        os.chmod(full, mode)
    subprocess.run(["tar", "-czf", path, "-C", root, top if top else "."], check=True)
    return path


def manifest(**fields):
    base = {"id": "demo", "name": "Demo", "version": "1", "permissions": []}
    base.update(fields)
    return json.dumps({k: v for k, v in base.items() if v is not None})


def upload(router, path, name=None):
    with open(path, "rb") as f:
        r = router.post("/api/install", files={"pkg": (name or os.path.basename(path), f)})
    assert r.status_code == 200, r.text
    return r.json()


def wait_for(predicate, timeout=20, what="condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def state(router, app):
    return router.api("/api/apps")["data"][app]["state"]


def audit_lines(router, app):
    path = os.path.join(router.data_dir, "apps", app, "data", "pb-audit.log")
    if not os.path.exists(path):
        return []
    return [json.loads(line) for line in open(path) if line.strip()]


def temp_leftovers(router):
    """What uploads and extractions left in the router's temporary directory."""
    return os.listdir(os.path.join(router.data_dir, "tmp"))


# Capability numbers of the names the router grants.
CAP_NUMBERS = {"CHOWN": 0, "DAC_OVERRIDE": 1, "FOWNER": 3, "FSETID": 4, "KILL": 5, "SETGID": 6,
               "SETUID": 7, "SETPCAP": 8, "NET_BIND_SERVICE": 10, "NET_BROADCAST": 11,
               "NET_ADMIN": 12, "NET_RAW": 13, "SYS_CHROOT": 18, "SYS_ADMIN": 21,
               "SYS_TTY_CONFIG": 26}


def app_processes(uid):
    """Host pids of processes running as `uid`."""
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.stat(f"/proc/{entry}").st_uid == uid:
                    pids.append(int(entry))
            except FileNotFoundError:
                pass
    return pids


def install_keepalive(router, workdir):
    """Installs an app whose server keeps connections alive, counts them, and
    has a few answers that break the rules (tests/e2e/programs/keepalive_app.c)."""
    with open(os.path.join(BUILD, "test-programs", "keepalive-app"), "rb") as f:
        program = f.read()
    files = {"manifest.json": json.dumps({"id": "keepalive", "name": "Keep-alive", "version": "1",
                                          "permissions": ["shell"],
                                          "ports": [{"name": "web", "default": 8080}]}),
             "scripts/start.sh": '#!/bin/sh\nexec "$(dirname "$0")/../tools/keepalive-app" 8080\n',
             "tools/keepalive-app": program}
    upload(router, make_package(os.path.join(workdir, "keepalive.vpk"), files, top="keepalive",
                                mode=0o755))
    return router


def browser_on_own_port(router, app):
    """A client as a browser is once the panel handed it over to the app's own
    port: the session cookie set, its connections kept alive."""
    r = router.get(f"/web/{app}/", headers={"Accept": "text/html"})
    assert r.status_code == 302, (r.status_code, r.text)
    browser = requests.Session()
    assert browser.get(r.headers["Location"], allow_redirects=False, timeout=30).status_code == 302
    return browser, router.app_url(app)


def fetch_text(url):
    """The body at `url`, or None when nothing answers within a second."""
    try:
        return requests.get(url, timeout=1).text
    except requests.RequestException:
        return None
