# SPDX-License-Identifier: Apache-2.0
"""Start-up, the registry files, authentication and routing of a fresh router."""
import base64
import os
import resource
import selectors
import socket
import time

import requests


def test_empty_registry_and_files(router):
    r = router.get("/api/apps")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json"
    assert r.text == '{"code":0,"data":{},"msg":"ok"}'
    apps = os.path.join(router.data_dir, "apps")
    with open(os.path.join(apps, "index.json")) as f:
        assert f.read() == "{}"
    assert not os.path.exists(os.path.join(apps, "uid-map.json"))
    assert os.path.isdir(os.path.join(router.data_dir, "rootfs"))


def test_system_information(router):
    data = router.api("/api/system")["data"]
    assert list(data) == sorted(data)
    assert data["subnet"] == "172.18.50.0/24"
    assert data["gateway"] == "172.18.50.1"
    assert data["bridge_ip"] == "172.18.50.2"
    assert data["panel_port"] == str(router.port)
    assert data["gwid"] == ""
    assert data["data_dir"] == os.path.join(router.data_dir, "apps")
    assert len(data["router_build"]) == 19


def test_authentication_is_required_everywhere(router):
    bad = [
        None,
        ("admin", "wrong"),
        ("root", router.password),
    ]
    for auth in bad:
        for path in ("/", "/api/apps", "/web/x/", "/ttyd/x/", "/nope"):
            r = requests.get(router.url + path, auth=auth, allow_redirects=False)
            assert r.status_code == 401, (auth, path)
            assert r.headers["WWW-Authenticate"] == 'Basic realm="Proofbed"'
            assert r.text == "Unauthorized\n"
    for header in ("Basic", "Bearer abc", "Basic !!!notbase64", "Basic " +
                   base64.b64encode(b"nocolon").decode(), "Basic " + "A" * 65536):
        r = requests.get(router.url + "/api/apps", headers={"Authorization": header})
        assert r.status_code in (401, 431), header
    # The server is still fine afterwards.
    assert router.get("/api/apps").status_code == 200


def test_empty_password_refuses_everything(make_router):
    router = make_router({"PB_PASS": ""})
    router.password = ""
    r = router.get("/api/apps")
    assert r.status_code == 401


def test_routing_rules(router):
    r = router.get("/api/clear-logs")
    assert r.status_code == 405 and r.headers["Allow"] == "POST"
    r = router.get("/web")
    assert r.status_code == 301 and r.headers["Location"] == "/web/"
    r = router.get("/web/..//api/apps?x=1")
    assert r.status_code == 301 and r.headers["Location"] == "/api/apps?x=1"
    r = router.get("/nowhere")
    assert r.status_code == 404 and r.text == "404 page not found\n"


def test_half_sent_head_is_answered_408_at_the_deadline(make_router):
    router = make_router({"PB_HTTP_HEAD_TIMEOUT": "1"})
    with socket.create_connection(("127.0.0.1", router.port)) as half:
        half.sendall(b"GET /api/sys")
        # Others are served while it hangs.
        assert router.get("/api/system").status_code == 200
        half.settimeout(15)
        reply = b""
        while chunk := half.recv(4096):
            reply += chunk
        assert reply.startswith(b"HTTP/1.1 408 ")
        assert b"Connection: close" in reply


def test_one_address_cannot_take_every_connection(make_router):
    """Under a hard limit of 1024 descriptors, 1200 idle connections from one
    address are refused, and a client elsewhere is still served."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 4096), max(hard, 4096)))
    router = make_router({"PB_HTTP_HEAD_TIMEOUT": "600"}, descriptor_limit=1024)
    assert "up to 512 connections, 128 per address (descriptor limit 1024)" in router.log()
    idle = []
    try:
        for _ in range(1200):
            s = socket.socket()
            s.bind(("127.0.0.2", 0))
            s.connect(("127.0.0.1", router.port))
            s.sendall(b"GET /api/sys")
            s.setblocking(False)
            idle.append(s)
        # Every connection beyond the address's places is answered 503 or
        # closed at once; the admitted ones hear nothing.
        waiting = selectors.DefaultSelector()
        for s in idle:
            waiting.register(s, selectors.EVENT_READ)
        refused = 0
        deadline = time.time() + 60
        while refused < 1200 - 128 and time.time() < deadline:
            for key, _ in waiting.select(timeout=1):
                try:
                    answer = key.fileobj.recv(4096)
                except ConnectionError:
                    answer = b""
                assert answer == b"" or answer.startswith(b"HTTP/1.1 503 "), answer
                waiting.unregister(key.fileobj)
                refused += 1
        assert refused == 1200 - 128
        assert router.get("/api/system").status_code == 200
        assert len(os.listdir(f"/proc/{router.proc.pid}/fd")) < 1024
    finally:
        for s in idle:
            s.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_oversized_header_block_closes_connection(router):
    with socket.create_connection(("127.0.0.1", router.port)) as s:
        s.sendall(b"GET /api/apps HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n")
        reply = s.recv(4096)
        assert reply.split(b" ")[1] in (b"400", b"431")
    assert router.get("/api/apps").status_code == 200


def test_fatal_start_up_messages(make_router):
    router = make_router({"PB_SUBNET": "10.20.30.0"}, start=False)
    router.start(wait=False)
    assert router.wait_exit() == 1
    assert "init network: invalid subnet: 10.20.30.0" in router.log()

    router = make_router({"PB_PORT": "notaport"}, start=False)
    router.start(wait=False)
    assert router.wait_exit() == 1
    # Serving failed after the network came up: the bridge was torn down again.
    assert "[pb] network: 172.18.50.0/24 gateway=172.18.50.1 br-ip=172.18.50.2" in router.log()
    import subprocess
    assert subprocess.run(["ip", "link", "show", "br-pb"], capture_output=True).returncode != 0


def test_trusted_key_failures_stop_the_router(make_router):
    router = make_router(start=False)
    os.remove(os.path.join(router.data_dir, "keys", "corvane-official.pub"))
    router.start(wait=False)
    assert router.wait_exit() == 1
    assert "load trusted keys: load Corvane official pubkey: " in router.log()

    router = make_router(start=False)
    with open(os.path.join(router.data_dir, "keys", "pb-host.pub"), "w") as f:
        f.write("ab" * 32)
    router.start(wait=False)
    assert router.wait_exit() == 1
    log = router.log()
    assert "load trusted keys: load PB_HOST pubkey: " in log and "not Ed25519 pubkey" in log
