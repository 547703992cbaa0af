# SPDX-License-Identifier: Apache-2.0
"""Remote install: only public addresses, for every hop, within the size limit.

The "public" server lives on a documentation address on the loopback
interface of the test world, so no traffic leaves it."""
import http.server
import os
import re
import subprocess
import threading

import pytest

from helpers import EXAMPLES, temp_leftovers

PUBLIC_IP = "203.0.113.10"
LIMIT = 104857600


@pytest.fixture(scope="module")
def public_server():
    # The world's own loopback carries the address (no dummy driver needed).
    subprocess.run(["ip", "addr", "add", PUBLIC_IP + "/32", "dev", "lo"], check=True)
    with open("/etc/hosts", "a") as hosts:
        hosts.write("192.168.1.10 private.test\n203.0.113.10 public.test\n")
    package = open(os.path.join(EXAMPLES, "webdemo.vpk"), "rb").read()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def do_GET(self):
            path = self.path.split("?")[0]
            hop = re.fullmatch(r"/hops/(\d+)/webdemo\.vpk", path)
            if path == "/webdemo.vpk" or (hop and hop.group(1) == "0"):
                self.send_response(200)
                self.send_header("Content-Length", str(len(package)))
                self.end_headers()
                self.wfile.write(package)
            elif hop:
                self.redirect(f"/hops/{int(hop.group(1)) - 1}/webdemo.vpk")
            elif path == "/loop.vpk":
                self.redirect("http://127.0.0.1:1/webdemo.vpk")
            elif path in ("/big.vpk", "/exact.vpk"):
                size = LIMIT + 1 if path == "/big.vpk" else LIMIT
                self.send_response(200)
                if path == "/exact.vpk":
                    self.send_header("Content-Length", str(size))
                self.end_headers()
                chunk = b"\0" * (1 << 20)
                try:
                    while size > 0:
                        self.wfile.write(chunk[:min(size, len(chunk))])
                        size -= len(chunk)
                except OSError:
                    pass
            elif path == "/announced.vpk":
                self.send_response(200)
                self.send_header("Content-Length", str(LIMIT + 1))
                self.end_headers()
            else:
                self.send_response(404)
                self.end_headers()

        def redirect(self, location):
            self.send_response(302)
            self.send_header("Location", location)
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer((PUBLIC_IP, 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://{PUBLIC_IP}:{server.server_port}"
    server.shutdown()
    subprocess.run(["ip", "addr", "del", PUBLIC_IP + "/32", "dev", "lo"])


def install_url(router, url):
    return router.api("/api/install-url", method="POST", json={"url": url})


def test_public_package_installs(router, public_server):
    reply = install_url(router, f"  {public_server}/webdemo.vpk  ")
    assert reply["code"] == 0, reply
    assert reply["data"]["app"]["AppID"] == "webdemo"
    assert reply["data"]["bytes"] == os.path.getsize(os.path.join(EXAMPLES, "webdemo.vpk"))
    assert reply["data"]["source"] == f"{public_server}/webdemo.vpk"
    assert install_url(router, f"{public_server}/hops/4/webdemo.vpk")["code"] == 0
    assert temp_leftovers(router) == []


def test_refusals(router, public_server):
    port = public_server.rsplit(":", 1)[1]
    cases = [
        ("ftp://203.0.113.10/x.vpk", 2, "仅支持有效的 HTTP/HTTPS URL"),
        (f"{public_server}/x.zip", 2, "URL 路径必须以 .vpk 或 .tar.gz 结尾"),
        ("http://127.0.0.1/x.vpk", 2, "禁止访问本机或内网下载地址"),
        ("http://10.1.2.3/x.vpk", 2, "禁止访问本机或内网下载地址"),
        ("http://[::1]/x.vpk", 2, "禁止访问本机或内网下载地址"),
        (f"http://private.test:{port}/x.vpk", 2, "禁止访问本机或内网下载地址"),
        ("http://nosuchhost.invalid/x.vpk", 2, "无法解析下载主机"),
        (f"{public_server}/missing.vpk", 3, "下载服务器返回 HTTP 404"),
        (f"{public_server}/announced.vpk", 4, "远程文件超过 100MB"),
        (f"{public_server}/big.vpk", 4, "远程文件超过 100MB"),
    ]
    for url, code, msg in cases:
        assert install_url(router, url) == {"code": code, "msg": msg}, url
    loop = install_url(router, f"{public_server}/loop.vpk")
    assert loop["code"] == 3 and loop["msg"].startswith("下载失败: ")
    assert loop["msg"].endswith("禁止访问本机或内网下载地址")
    hops = install_url(router, f"{public_server}/hops/5/webdemo.vpk")
    assert hops["code"] == 3 and "重定向次数过多" in hops["msg"]
    assert router.get("/api/install-url").status_code == 405
    assert router.api("/api/install-url", method="POST", data="{bad") == {"code": 1, "msg": "invalid json"}
    assert temp_leftovers(router) == []


def test_exact_limit_is_accepted(router, public_server):
    reply = install_url(router, f"{public_server}/exact.vpk")
    # All zeros is no package, but the download itself went through.
    assert reply["code"] == 6 and reply["msg"].startswith("extract: "), reply
