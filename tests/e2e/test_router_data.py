# SPDX-License-Identifier: Apache-2.0
"""The router's own data across crashes, restarts and a second router."""
import os
import subprocess
import threading
import time

import requests

from helpers import make_package, manifest, state, temp_leftovers, upload, wait_for


def bridge_index():
    out = subprocess.run(["ip", "-o", "link", "show", "br-pb"], capture_output=True, text=True).stdout
    return out.split(":")[0]


def test_second_router_on_the_same_data_refuses_before_touching_anything(webdemo, make_router):
    pid_file = os.path.join(webdemo.data_dir, "apps", "webdemo", "app.pid")
    app_pid = wait_for(lambda: open(pid_file).read().strip(), what="the app's pid")
    bridge = bridge_index()

    second = make_router(data_dir=webdemo.data_dir, start=False)
    second.start(wait=False)
    assert second.wait_exit() == 1
    assert (f"data directory {webdemo.data_dir} is in use by pb-router pid {webdemo.proc.pid} "
            f"(lock file {webdemo.data_dir}/.pb-router.lock)") in second.log()
    # The bridge was not rebuilt and the app not restarted.
    assert bridge_index() == bridge
    assert open(pid_file).read().strip() == app_pid and os.path.exists(f"/proc/{app_pid}")
    assert state(webdemo, "webdemo") == "running"

    # The lock ends with its router: the next one takes the directory over.
    webdemo.kill()
    make_router(data_dir=webdemo.data_dir)


def big_package(path, version):
    """Enough files that copying them takes far longer than noticing the
    copy began: every file costs the install several system calls."""
    files = {"manifest.json": manifest(id="big", version=version)}
    for i in range(4000):
        files[f"app/blob{i}"] = os.urandom(8 << 10)
    return make_package(path, files, top="big")


def kill_during_install(router, package, app_dir_entry):
    """Uploads `package` and kills the router once `app_dir_entry` appears."""
    def install():
        try:
            upload(router, package)
        except (requests.ConnectionError, AssertionError):
            pass
    uploader = threading.Thread(target=install)
    uploader.start()
    # Watched without pauses: the kill must land while the copy runs.
    deadline = time.monotonic() + 60
    while not os.path.exists(app_dir_entry):
        assert time.monotonic() < deadline, f"timed out waiting for {app_dir_entry}"
    router.kill()
    uploader.join()


def test_install_cut_short_by_a_crash_leaves_nothing_after_restart(make_router, workdir):
    router = make_router()
    data = router.data_dir
    upload(router, make_package(os.path.join(workdir, "keep.vpk"),
                                {"manifest.json": manifest(id="keep")}, top="keep"))
    big = os.path.join(data, "apps", "big")

    # A first install: the app directory holds only what the install wrote.
    kill_during_install(router, big_package(os.path.join(workdir, "big1.vpk"), "1"),
                        os.path.join(big, "v1"))
    router = make_router(data_dir=data)
    assert not os.path.exists(big)
    assert temp_leftovers(router) == []
    assert set(router.api("/api/apps")["data"]) == {"keep"}
    assert os.path.isfile(os.path.join(data, "apps", "keep", "v1", "manifest.json"))

    # A reinstall: the installed version stays, the half-copied one goes.
    upload(router, make_package(os.path.join(workdir, "small.vpk"),
                                {"manifest.json": manifest(id="big", version="1")}, top="big"))
    kill_during_install(router, big_package(os.path.join(workdir, "big2.vpk"), "2"),
                        os.path.join(big, "v2"))
    router = make_router(data_dir=data)
    assert sorted(n for n in os.listdir(big) if n.startswith("v")) == ["v1"]
    assert os.readlink(os.path.join(big, "current")) == "v1"
    assert router.api("/api/apps")["data"]["big"]["version"] == "1"
    assert temp_leftovers(router) == []


def test_subnet_is_stable_across_crash_restarts(make_router, workdir):
    router = make_router({"PB_SUBNET": None})
    data = router.data_dir
    upload(router, make_package(os.path.join(workdir, "demo.vpk"), {"manifest.json": manifest()}))
    seen = []
    for _ in range(3):
        seen.append((router.api("/api/system")["data"]["subnet"],
                     router.api("/api/apps")["data"]["demo"]["ip"]))
        router.kill()
        router = make_router({"PB_SUBNET": None}, data_dir=data)
    assert len(set(seen)) == 1, seen
    subnet = seen[0][0]
    rules = subprocess.run(["iptables", "-t", "nat", "-S", "POSTROUTING"], capture_output=True,
                           text=True).stdout
    assert rules.count(f"-s {subnet} -j MASQUERADE") == 1, rules
