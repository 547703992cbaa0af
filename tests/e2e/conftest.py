# SPDX-License-Identifier: Apache-2.0
"""Fixtures that run the real pb-router inside the test world.

The world (see run-in-world.sh) is a private mount, network and pid namespace,
so the bridge, NAT rules, app namespaces and firmware files the router touches
are thrown away with it.
"""
import os
import shutil
import subprocess
import tempfile

import pytest

from helpers import (EXAMPLES, REPO, Router, clear_app_namespaces, end_terminal_servers,
                     install_keepalive, kill_app_processes, prepare_data_dir, require_world, upload)


@pytest.fixture(scope="session")
def dev_keys():
    """One set of development keys per test run (RSA key generation is slow)."""
    d = tempfile.mkdtemp(prefix="pb-keys-", dir="/tmp")
    subprocess.run([os.path.join(REPO, "scripts", "make-dev-keys.sh"), d], check=True,
                   capture_output=True)
    return d


@pytest.fixture
def workdir():
    d = tempfile.mkdtemp(prefix="pb-e2e-", dir="/tmp")
    yield d
    subprocess.run(["umount", "-R", "-l", d], capture_output=True)
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def make_router(workdir, dev_keys):
    """Factory: make_router(env_overrides) → a started Router on a fresh data dir."""
    require_world()
    routers = []

    def make(env_overrides=None, start=True, data_dir=None, descriptor_limit=None):
        data = data_dir or os.path.join(workdir, f"data{len(routers)}")
        prepare_data_dir(data, dev_keys)
        router = Router(data, env_overrides, descriptor_limit)
        routers.append(router)
        return router.start() if start else router

    yield make
    for router in routers:
        router.kill()
    kill_app_processes()
    end_terminal_servers()
    clear_app_namespaces()


@pytest.fixture
def router(make_router):
    return make_router()


@pytest.fixture
def webdemo(router):
    """A router with the webdemo example installed and started."""
    upload(router, os.path.join(EXAMPLES, "webdemo.vpk"))
    assert router.api("/api/start", params={"app": "webdemo"}) == {"code": 0, "msg": "ok"}
    return router


@pytest.fixture
def keepalive(router, workdir):
    """A router with the keep-alive test app installed (see install_keepalive)."""
    return install_keepalive(router, workdir)
