# SPDX-License-Identifier: Apache-2.0
"""The plugin blocklist as the router fetches and applies it."""
import http.server
import io
import json
import os
import tarfile
import threading
import time

import pytest

from helpers import EXAMPLES, make_package, manifest, upload


@pytest.fixture
def blocklist_server():
    """Serves blockname.json on loopback; `document` may be changed by the test."""
    state = {"status": 200, "document": {"blocked": ["  WebDemo ", "rootlayout"]}}

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = json.dumps(state["document"]).encode()
            self.send_response(state["status"])
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    state["url"] = f"http://127.0.0.1:{server.server_port}/blockname.json"
    yield state
    server.shutdown()


def wait_refreshed(router, count):
    deadline = time.time() + 15
    while time.time() < deadline:
        if f"[pb] blocklist refreshed: {count} names" in router.log():
            return
        time.sleep(0.1)
    raise AssertionError("blocklist was not refreshed:\n" + router.log())


def test_blocked_names_refused_on_upload_and_start(make_router, blocklist_server, workdir):
    router = make_router({"PB_BLOCKLIST_URL": blocklist_server["url"]})
    wait_refreshed(router, 2)
    reply = upload(router, os.path.join(EXAMPLES, "webdemo.vpk"))
    assert reply == {"code": 6, "msg": "应用 'webdemo' 在 Proofbed 黑名单中: 插件名在 Proofbed 黑名单中"}
    assert "[pb] ❌ install blocked: webdemo (插件名在 Proofbed 黑名单中)" in router.log()
    # A package without a top directory is examined too.
    root = make_package(os.path.join(workdir, "root.vpk"),
                        {"manifest.json": manifest(id="rootlayout")}, top=None)
    assert upload(router, root)["code"] == 6
    for name in ("WEBDEMO", "webdemo"):
        reply = router.api("/api/start", params={"app": name})
        assert reply == {"code": 2, "msg": f"应用 '{name}' 在 Proofbed 黑名单中"}
    assert router.api("/api/start", params={"app": " webdemo"})["code"] == 1


def test_failed_fetch_keeps_nothing_blocked_and_switch_disables(make_router, blocklist_server):
    blocklist_server["status"] = 500
    router = make_router({"PB_BLOCKLIST_URL": blocklist_server["url"]})
    wait_refreshed(router, 0)
    assert "[pb] blocklist: 拉 blockname.json 失败（用旧数据）: EOF" in router.log()
    blocklist_server["status"] = 200
    disabled = make_router({"PB_BLOCKLIST_URL": blocklist_server["url"], "PB_DISABLE_BLOCKLIST": "1"})
    wait_refreshed(disabled, 0)
    assert upload(disabled, os.path.join(EXAMPLES, "webdemo.vpk"))["code"] == 0


def archive(path, entries):
    """A .vpk with the given (name, text) entries in order, duplicates included."""
    with tarfile.open(path, "w:gz") as tar:
        for name, text in entries:
            data = text.encode()
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return path


def test_the_manifest_checked_is_the_one_installed(make_router, blocklist_server, workdir):
    router = make_router({"PB_BLOCKLIST_URL": blocklist_server["url"]})
    wait_refreshed(router, 2)
    harmless = manifest(id="harmless")
    blocked = manifest(id="webdemo")
    layouts = {
        # Extraction writes both; the later one is what the installer reads.
        "duplicate": [("demo/manifest.json", harmless), ("demo/manifest.json", blocked)],
        "decoy": [("demo/sub/manifest.json", harmless), ("demo/manifest.json", blocked)],
    }
    for name, entries in layouts.items():
        reply = upload(router, archive(os.path.join(workdir, name + ".vpk"), entries))
        assert reply == {"code": 6, "msg": "应用 'webdemo' 在 Proofbed 黑名单中: 插件名在 Proofbed 黑名单中"}, name
    assert router.api("/api/apps")["data"] == {}
    assert os.listdir(os.path.join(router.data_dir, "apps")) == ["index.json"]


def test_boot_start_leaves_a_blocked_app_stopped(make_router, blocklist_server):
    blocklist_server["document"] = {"blocked": []}
    router = make_router({"PB_BLOCKLIST_URL": blocklist_server["url"]})
    upload(router, os.path.join(EXAMPLES, "webdemo.vpk"))
    assert router.api("/api/start", params={"app": "webdemo"})["code"] == 0
    router.kill()

    blocklist_server["document"] = {"blocked": ["webdemo"]}
    router = make_router({"PB_BLOCKLIST_URL": blocklist_server["url"]}, data_dir=router.data_dir)
    assert router.api("/api/apps")["data"]["webdemo"]["state"] == "stopped"
    assert "[pb] start webdemo: 应用 'webdemo' 在 Proofbed 黑名单中" in router.log()
