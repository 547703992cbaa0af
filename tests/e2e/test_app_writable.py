# SPDX-License-Identifier: Apache-2.0
"""What an app plants in the places it can write to (links, FIFOs, huge
sparse logs) never leads the router outside them, blocks it or swells it."""
import io
import json
import os
import shutil
import stat
import subprocess
import tarfile
import zipfile

from helpers import make_package, manifest, upload, wait_for


def plant_victim(name):
    """A host directory and file that nothing the app does may change."""
    victim = os.path.join("/etc", name)
    os.makedirs(victim, exist_ok=True)
    os.chmod(victim, 0o700)
    with open(os.path.join(victim, "secret"), "w") as f:
        f.write("host secret\n")
    return victim


def assert_untouched(victim):
    assert sorted(os.listdir(victim)) == ["secret"]
    assert stat.S_IMODE(os.stat(victim).st_mode) == 0o700
    info = os.stat(os.path.join(victim, "secret"))
    assert (info.st_uid, stat.S_IMODE(info.st_mode)) == (0, 0o644)
    assert open(os.path.join(victim, "secret")).read() == "host secret\n"


def test_reinstall_of_the_same_version_never_follows_a_planted_link(router, workdir):
    files = {"manifest.json": manifest(), "scripts/start.sh": "#!/bin/sh\n",
             "app/sub/tool": "new", "app/conf": "new conf"}
    pkg = make_package(os.path.join(workdir, "demo.vpk"), files)
    assert upload(router, pkg)["code"] == 0
    app = os.path.join(router.data_dir, "apps", "demo", "v1", "app")
    victim = plant_victim("pb-victim")
    shutil.rmtree(os.path.join(app, "sub"))
    os.symlink(victim, os.path.join(app, "sub"))
    os.unlink(os.path.join(app, "conf"))
    os.symlink(os.path.join(victim, "secret"), os.path.join(app, "conf"))

    assert upload(router, pkg)["code"] == 0
    assert_untouched(victim)
    assert not os.path.islink(os.path.join(app, "sub"))
    assert open(os.path.join(app, "sub", "tool")).read() == "new"
    assert open(os.path.join(app, "conf")).read() == "new conf"


def test_link_in_the_native_layout_is_replaced_before_a_start(router, workdir):
    # No id in the manifest: the package uses the native layout.
    files = {"manifest.json": manifest(id=None, name="envdemo"), "app/.env": "DEFAULT=1\n",
             "scripts/start.sh": "#!/bin/sh\ncat /envdemo/.pkg/app/environment > /data/env-seen\n"}
    pkg = make_package(os.path.join(workdir, "envdemo.vpk"), files, top="envdemo")
    assert upload(router, pkg)["code"] == 0
    victim = plant_victim("pb-hostsecret")
    config = os.path.join(router.data_dir, "apps", "envdemo", "native-state", "app-config")
    os.makedirs(config, exist_ok=True)
    os.symlink(os.path.join(victim, "secret"), os.path.join(config, "environment"))

    assert router.api("/api/start", params={"app": "envdemo"})["code"] == 0
    seen = os.path.join(router.data_dir, "apps", "envdemo", "data", "env-seen")
    assert wait_for(lambda: os.path.exists(seen) and open(seen).read(), what="the app's read") == \
        "DEFAULT=1\n"
    assert not os.path.islink(os.path.join(config, "environment"))
    assert_untouched(victim)


def test_stop_unmounts_no_mount_that_a_link_in_the_sandbox_root_names(router, workdir):
    # An app that may unmount its own /data can leave a link in its place in
    # its root; the router's view of that root then holds the link.
    files = {"manifest.json": manifest(), "scripts/start.sh": "#!/bin/sh\nexec sleep 1000\n"}
    pkg = make_package(os.path.join(workdir, "demo.vpk"), files, mode=0o755)
    assert upload(router, pkg)["code"] == 0
    assert router.api("/api/start", params={"app": "demo"})["code"] == 0
    victim = os.path.join(workdir, "victim-mount")
    os.makedirs(victim)
    subprocess.run(["mount", "-t", "tmpfs", "pb-victim", victim], check=True)
    try:
        merged = os.path.join(router.data_dir, "apps", "demo", "merged")
        os.rmdir(os.path.join(merged, "data"))
        os.symlink(victim, os.path.join(merged, "data"))

        assert router.api("/api/stop", params={"app": "demo"})["code"] == 0
        assert os.path.ismount(victim)
        assert not os.path.ismount(merged)
    finally:
        subprocess.run(["umount", "-l", victim])


def test_fifo_in_the_app_tree_blocks_no_export(router, workdir):
    pkg = make_package(os.path.join(workdir, "demo.vpk"),
                       {"manifest.json": manifest(), "scripts/start.sh": "#!/bin/sh\n", "app/a": "a"})
    assert upload(router, pkg)["code"] == 0
    app = os.path.join(router.data_dir, "apps", "demo", "v1", "app")
    os.mkfifo(os.path.join(app, "fifo"))
    os.mkfifo(os.path.join(router.data_dir, "apps", "demo", "data", "pb-audit.log"))

    # A hang shows as a time-out of the request.
    r = router.get("/api/export", params={"app": "demo"}, timeout=30)
    assert r.status_code == 200, r.text
    names = tarfile.open(fileobj=io.BytesIO(r.content)).getnames()
    assert "demo/app/a" in names and "demo/app/fifo" not in names
    r = router.get("/api/export-submission", params={"app": "demo"}, timeout=30)
    assert r.status_code == 200, r.text
    assert zipfile.ZipFile(io.BytesIO(r.content)).testzip() is None


def peak_memory_kib(pid):
    status = open(f"/proc/{pid}/status").read()
    return int(next(l for l in status.splitlines() if l.startswith("VmHWM")).split()[1])


def test_huge_sparse_logs_are_read_from_their_end(router, workdir):
    pkg = make_package(os.path.join(workdir, "demo.vpk"),
                       {"manifest.json": manifest(), "scripts/start.sh": "#!/bin/sh\n"})
    assert upload(router, pkg)["code"] == 0
    app_dir = os.path.join(router.data_dir, "apps", "demo")
    record = {"ts": "2026-01-01T00:00:00Z", "cmd": "ip", "args": ["link"], "result": "executed",
              "reason": "r", "exit": 0}
    for path in (os.path.join(app_dir, "data", "pb-audit.log.old"),
                 os.path.join(app_dir, "app.stdout.log")):
        with open(path, "wb") as f:
            f.truncate(64 << 20)  # 64 MiB that take no disk space
            f.seek(0, os.SEEK_END)
            f.write(b"\n" + json.dumps(record).encode() + b"\n")
    router.api("/api/apps")
    before = peak_memory_kib(router.proc.pid)

    audit = router.api("/api/audit", params={"app": "demo"})["data"]
    assert [e["cmd"] for e in audit["data"]] == ["ip"]
    assert router.api("/api/applog", params={"app": "demo", "limit": "3"})["data"]["count"] == 2
    report = router.get("/api/audit-report", params={"app": "demo"})
    assert report.status_code == 200 and len(report.content) < (1 << 20)
    assert report.json()["data"]["record_count"] == 1
    # Each read holds a few MiB at most, never the file.
    assert peak_memory_kib(router.proc.pid) - before < 32 << 10
