# SPDX-License-Identifier: Apache-2.0
"""The app web proxy under /web/<id>/, the root API proxy and app options."""
import json
import os
import shutil
import socket
import stat

import pytest
import requests

from helpers import browser_on_own_port, make_package, state, upload, wait_for

NOT_FOUND = "404 page not found\n"
UNAVAILABLE = "application web service unavailable\n"


def www(router, app, rel, content, mode=0o644):
    path = os.path.join(router.data_dir, "apps", app, "data", "www", rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(content)
    os.chmod(path, mode)


def page(router, path, **kw):
    """The answer once the app's server listens (the proxy answers 502 before)."""
    def fetch():
        r = router.get(path, **kw)
        return r if r.status_code != 502 else None
    return wait_for(fetch, what=f"{path} through the proxy")


def test_routes_without_a_reachable_app(router):
    r = router.get("/web")
    assert r.status_code == 301 and r.headers["Location"] == "/web/"
    for path in ["/web/", "/web/Bad/", "/web/abcdefghijklm/", "/api/apps/", "/api/foo", "/api"]:
        r = router.get(path)
        assert (r.status_code, r.text) == (404, NOT_FOUND), path
        assert r.headers["Content-Type"].startswith("text/plain")
    # An installed-looking id that is not installed, on both routes.
    assert (router.get("/web/nope/").status_code, router.get("/web/nope/").text) == (502, UNAVAILABLE)
    r = router.get("/api/foo", headers={"Referer": f"{router.url}/web/nope/"})
    assert (r.status_code, r.text) == (502, UNAVAILABLE)
    r = router.get("/api/foo", headers={"Referer": f"{router.url}/panel/"})
    assert (r.status_code, r.text) == (404, NOT_FOUND)
    # The API's own endpoints keep their exact routes.
    assert router.api("/api/apps")["code"] == 0
    assert router.api("/api/options", params={"app": "nope"}) == {"code": 3, "msg": "app not found"}


def test_webdemo_through_the_proxy(webdemo):
    router = webdemo
    r = page(router, "/web/webdemo/")
    assert r.status_code == 200 and r.text == "hello from webdemo\n"
    assert page(router, "/web/webdemo").text == "hello from webdemo\n"

    html = '<html><head><script src="/x.js"></script></head><body><a href="/a">a</a></body></html>'
    www(router, "webdemo", "ui/page.html", html)
    r = router.get("/web/webdemo/ui/page.html")
    assert r.status_code == 200
    assert r.text == ('<html><head><base href="/web/webdemo/ui/"><script src="/web/webdemo/x.js"></script>'
                      '</head><body><a href="/web/webdemo/a">a</a></body></html>')
    assert int(r.headers["Content-Length"]) == len(r.content)
    assert "ETag" not in r.headers and "Content-Encoding" not in r.headers

    # An upstream redirect to a root path stays under the prefix.
    www(router, "webdemo", "cgi-bin/login.cgi",
        "#!/bin/sh\nprintf 'HTTP/1.0 302 Found\\r\\nLocation: /login\\r\\n\\r\\n'\n", 0o755)
    r = router.get("/web/webdemo/cgi-bin/login.cgi")
    assert r.status_code == 302 and r.headers["Location"] == "/web/webdemo/login"

    # What the app sees of the request: no panel credentials, the prefix,
    # the path without it.
    www(router, "webdemo", "cgi-bin/env.cgi",
        "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nenv\n", 0o755)
    seen = router.get("/web/webdemo/cgi-bin/env.cgi?q=1").text
    assert router.password not in seen and "HTTP_AUTHORIZATION" not in seen
    assert "REQUEST_URI=/cgi-bin/env.cgi?q=1" in seen or "QUERY_STRING=q=1" in seen
    assert "HTTP_X_FORWARDED_PREFIX=/web/webdemo" in seen, seen

    # Root-relative API calls of the app's pages find their way by Referer.
    www(router, "webdemo", "api/foo", "foo from webdemo\n")
    r = router.get("/api/foo", headers={"Referer": f"{router.url}/web/webdemo/ui/page.html"})
    assert (r.status_code, r.text) == (200, "foo from webdemo\n")
    r = router.get("/api/apps/", headers={"Referer": "/web/webdemo/"})
    assert r.status_code == 404 and r.text != NOT_FOUND  # the app's 404, not the router's

    assert router.api("/api/stop", params={"app": "webdemo"})["code"] == 0
    r = router.get("/web/webdemo/")
    assert (r.status_code, r.text) == (502, UNAVAILABLE)
    r = router.get("/api/foo", headers={"Referer": "/web/webdemo/"})
    assert (r.status_code, r.text) == (502, UNAVAILABLE)


OPTIONS = [
    {"attrname": "PORT", "default": 8080, "type": "integer", "required": True,
     "label": {"zh": "端口"}},
    {"attrname": "GREETING", "type": "text", "default": "hi"},
    {"attrname": "SECRET", "type": "password"},
]
START = """#!/bin/sh
. "/${APP_NAME}/.pkg/app/environment"
mkdir -p /data/www
echo "$GREETING on $PORT" > /data/www/index.html
exec busybox httpd -f -p "$PORT" -h /data/www
"""


@pytest.fixture
def optdemo(router, workdir):
    files = {"manifest.json": json.dumps({"name": "optdemo", "version": "1", "permissions": ["shell"],
                                          "ports": [{"name": "web", "default": 8080}]}),
             "scripts/start.sh": START,
             "app/option.json": json.dumps(OPTIONS),
             "app/.env": "GREETING=from-env\nPORT=8080\n"}
    upload(router, make_package(os.path.join(workdir, "optdemo.vpk"), files, top="optdemo", mode=0o755))
    return router


def test_options_read_save_and_restart(optdemo):
    router = optdemo
    env_path = os.path.join(router.data_dir, "apps", "optdemo", "native-state", "app-config",
                            "environment")
    reply = router.api("/api/options", params={"app": "optdemo"})
    assert reply == {"code": 0, "msg": "ok", "data": {"options": [
        {"attrname": "PORT", "default": 8080, "type": "integer", "label": {"zh": "端口"},
         "required": True, "value": "8080"},
        {"attrname": "GREETING", "default": "hi", "type": "text", "value": "from-env"},
        {"attrname": "SECRET", "default": None, "type": "password"}]}}

    for body, msg in [('{"PORT":8081}', "invalid json"), ("nope", "invalid json"),
                      ('{"GREETING":"a\\nb"}', "invalid option: GREETING"),
                      ('{"PORT":""}', "required: PORT"), ('{"PORT":"80x"}', "not integer: PORT")]:
        assert router.api("/api/options", "POST", params={"app": "optdemo"}, data=body) == \
            {"code": 3, "msg": msg}, body
    assert not os.path.exists(env_path)  # nothing was started or saved yet
    assert router.api("/api/options", "POST", params={"app": "nope"}, data="{}") == \
        {"code": 3, "msg": "app not found"}
    r = requests.put(router.url + "/api/options", params={"app": "optdemo"}, auth=router.auth,
                     timeout=30)
    assert (r.status_code, r.text) == (405, "")

    # Saving a stopped app starts it; the omitted required PORT keeps its value.
    reply = router.api("/api/options", "POST", params={"app": "optdemo"},
                       data=json.dumps({"GREETING": "hello", "UNDECLARED": "x"}))
    assert reply == {"code": 0, "msg": "配置已保存并重启"}, reply
    assert open(env_path).read() == "PORT=8080\nGREETING=hello\nSECRET=\n"
    assert stat.S_IMODE(os.stat(env_path).st_mode) == 0o644
    assert state(router, "optdemo") == "running"
    assert page(router, "/web/optdemo/").text == "hello on 8080\n"

    # A new port reaches both the restarted app and the proxy.
    reply = router.api("/api/options", "POST", params={"app": "optdemo"}, data='{"PORT":"8081"}')
    assert reply["code"] == 0, reply
    assert page(router, "/web/optdemo/").text == "hello on 8081\n"

    # The proxy follows the options the app was started with: values edited
    # by hand count from the next start. There a blank after "=" is no port
    # for the proxy, which falls back to the registry's, where nothing listens.
    with open(env_path, "w") as f:
        f.write("PORT= 8081\nGREETING=hello\n")
    assert router.api("/api/options", params={"app": "optdemo"})["data"]["options"][0]["value"] == " 8081"
    assert router.get("/web/optdemo/").text == "hello on 8081\n"
    assert router.api("/api/stop", params={"app": "optdemo"})["code"] == 0
    router.api("/api/start", params={"app": "optdemo"})
    assert router.get("/web/optdemo/").status_code == 502


def test_options_without_declarations(webdemo):
    reply = webdemo.api("/api/options", params={"app": "webdemo"})
    assert reply["code"] == 4
    assert reply["msg"].startswith("option.json not found or invalid: open ")
    assert reply["msg"].endswith("/apps/webdemo/v1.0.0/app/option.json: no such file or directory")


def raw_answer(port, path, cookie):
    """All bytes a GET of `path` gets until the connection ends (or is reset)."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nCookie: {cookie}\r\n\r\n"
                  .encode())
        got = b""
        try:
            while chunk := s.recv(65536):
                got += chunk
        except ConnectionResetError:
            pass
        return got


def test_connections_to_the_app_are_kept_and_never_carry_a_broken_answer_on(keepalive):
    router = keepalive
    assert router.api("/api/start", params={"app": "keepalive"}) == {"code": 0, "msg": "ok"}
    browser, own = browser_on_own_port(router, "keepalive")

    def hello():
        r = browser.get(own + "/hello", timeout=30)
        return r if r.status_code == 200 else None
    assert wait_for(hello, what="the app's server").text == "hello\n"

    # One browser connection, many requests: all of them on one connection
    # to the app.
    before = int(browser.get(own + "/count", timeout=30).text)
    for _ in range(5):
        assert browser.get(own + "/hello", timeout=30).text == "hello\n"
    assert int(browser.get(own + "/count", timeout=30).text) == before

    # Bytes after the declared length (a forged second answer, or plain
    # junk) are nobody's answer: the next request gets its own.
    assert browser.get(own + "/extra", timeout=30).text == "extra\n"
    assert browser.get(own + "/hello", timeout=30).text == "hello\n"
    assert browser.get(own + "/understated", timeout=30).text == "abc"
    assert browser.get(own + "/hello", timeout=30).text == "hello\n"

    # A body that ends before its length, small or large: the browser's
    # connection is cut (before the answer began, or within its body), so
    # the answer can never pass for complete.
    port = int(own.rsplit(":", 1)[1])
    cookie = "; ".join(f"{c.name}={c.value}" for c in browser.cookies)
    for path, length in [("/overstated", 50), ("/cut", 1 << 20)]:
        got = raw_answer(port, path, cookie)
        head, _, body = got.partition(b"\r\n\r\n")
        if got:
            assert head.startswith(b"HTTP/1.1 200") and f"Content-Length: {length}".encode() in head
            assert len(body) < length, path
        assert browser.get(own + "/hello", timeout=30).text == "hello\n"
