"""The debug terminal through the router: open, the /ttyd/ proxy with its
WebSocket into the app's sandbox, close, and the table's edge cases."""
import base64
import json
import os
import re

import pytest
import websocket

from browser import Panel, browser  # noqa: F401 (fixture)
from helpers import make_package, manifest, upload, wait_for


def open_terminal(router, app):
    return router.api("/api/debug-open", method="POST", params={"app": app})


def close_terminal(router, app):
    return router.api("/api/debug-close", method="POST", params={"app": app})


def connect(router, path, extra_headers=()):
    token = base64.b64encode(f"{router.user}:{router.password}".encode()).decode()
    ws = websocket.create_connection(
        f"ws://127.0.0.1:{router.port}{path}ws", subprotocols=["tty"], timeout=30,
        header=[f"Authorization: Basic {token}", *extra_headers])
    ws.send(json.dumps({"AuthToken": "", "columns": 120, "rows": 40}))
    return ws


class Shell:
    def __init__(self, ws):
        self.ws = ws
        self.seen = b""

    def until(self, pattern):
        while not re.search(pattern, self.seen):
            opcode, data = self.ws.recv_data()
            if data[:1] == b"0":
                self.seen += data[1:]
        return self.seen

    def run(self, line, pattern):
        self.seen = b""
        self.ws.send(b"0" + line.encode() + b"\n", opcode=websocket.ABNF.OPCODE_BINARY)
        return self.until(pattern.encode()).decode("utf-8", "replace")


def test_terminal_opens_a_shell_in_the_sandbox(webdemo):
    router = webdemo
    opened = open_terminal(router, "webdemo")
    assert opened == {"code": 0, "msg": "ok",
                      "data": {"port": 8101, "pid": opened["data"]["pid"], "path": "/ttyd/webdemo/"}}
    assert open_terminal(router, "webdemo") == {**opened, "msg": "already running"}

    page = router.get("/ttyd/webdemo/")
    assert page.status_code == 200 and "xterm" in page.text
    r = router.get("/ttyd/webdemo")
    assert (r.status_code, r.headers["Location"]) == (302, "/ttyd/webdemo/")

    # The browser's own header is replaced, never passed on.
    shell = Shell(connect(router, "/ttyd/webdemo/", ["X-Proofbed-Auth: someone-else"]))
    banner = shell.until(rb"\[Proofbed:webdemo\] / # ").decode()
    assert "Proofbed Developer Terminal" in banner and "webdemo 1.0.0 (L2)" in banner
    status = shell.run("pb-status", r"Working directory: /\r\n")
    assert "App: webdemo" in status and "IP: 172.18.50.11" in status and "Level: L2" in status
    assert re.search(r"\r\n0\r\n", shell.run("id -u", r"\r\n\d+\r\n"))
    assert "user-webdemo-end" in shell.run("echo user-$TTYD_USER-end", r"user-\w+-end")
    # Waits for the listing itself: the previous prompt may still be arriving.
    assert "proofbed-app.log" in shell.run("ls /data", r"proofbed-app\.log")
    # On the host the shell runs as the app's user.
    shells = [p for p in os.listdir("/proc") if p.isdigit() and os.stat(f"/proc/{p}").st_uid == 1001
              and open(f"/proc/{p}/comm").read().strip() == "sh"]
    assert shells
    shell.ws.close()

    data = os.path.join(router.data_dir, "apps", "webdemo", "data", "proofbed-app.log")
    log = os.path.join(router.data_dir, "apps", "webdemo", "app.stdout.log")
    assert os.stat(data).st_ino == os.stat(log).st_ino


def test_ports_close_and_errors(webdemo, workdir):
    router = webdemo
    assert open_terminal(router, "nope") == {"code": 1, "msg": "app not installed"}
    assert close_terminal(router, "webdemo") == {"code": 1, "msg": "not running"}
    first = open_terminal(router, "webdemo")["data"]
    assert close_terminal(router, "webdemo") == {"code": 0, "msg": "closed"}
    assert close_terminal(router, "webdemo") == {"code": 1, "msg": "not running"}
    second = open_terminal(router, "webdemo")["data"]
    assert (first["port"], second["port"]) == (8101, 8102)
    # The closed server ends after the new one was recorded: the new one stays.
    wait_for(lambda: not os.path.exists(f"/proc/{first['pid']}"), what="the old server to end")
    assert router.get("/ttyd/webdemo/").status_code == 200

    for path, text in (("/ttyd/", "404 page not found\n"),
                       ("/ttyd/nope/", "debug terminal is not running\n")):
        r = router.get(path)
        assert (r.status_code, r.text) == (404, text), path
    for path in ("/api/debug-open?app=webdemo", "/api/debug-close?app=webdemo"):
        r = router.get(path)
        assert r.status_code == 405 and r.headers["Allow"] == "POST"
        assert r.json()["code"] == 405
    assert router.get("/ttyd/webdemo/").status_code == 200, "GET close did not close"

    os.kill(second["pid"], 9)
    wait_for(lambda: router.get("/ttyd/webdemo/").status_code == 404, what="the waiter")


def test_long_id_with_capitals_keeps_its_form(router, workdir):
    app = "My_Debug_Application"
    pkg = make_package(os.path.join(workdir, "long.vpk"),
                       {"manifest.json": manifest(id=app, permissions=["shell"]),
                        "scripts/start.sh": "#!/bin/sh\nexec sleep 100000\n"}, top=app, mode=0o755)
    assert upload(router, pkg)["code"] == 0
    assert router.api("/api/start", method="POST", params={"app": app})["code"] == 0
    opened = open_terminal(router, app)["data"]
    assert opened["path"] == f"/ttyd/{app}/"
    cmdline = open(f"/proc/{opened['pid']}/cmdline").read().split("\0")
    assert cmdline[cmdline.index("--base-path") + 1] == f"/ttyd/{app}"
    assert cmdline[cmdline.index("exec") + 1] == "app-my-debug-app"
    shell = Shell(connect(router, opened["path"]))
    shell.until(rb"\[Proofbed:My_Debug_Application\] / # ")
    assert f"user-{app}-end" in shell.run("echo user-$TTYD_USER-end", r"user-\w+-end")
    shell.ws.close()


TERMINAL_TEXT = "(document.querySelector('.xterm-rows') || {innerText: ''}).innerText"


def test_terminal_page_in_a_real_browser(webdemo, browser):
    """The operator's way in: the panel's "调试" opens the shell in a new window."""
    panel = Panel(browser, webdemo).open()
    panel_window = browser.driver.current_window_handle
    panel.action("webdemo", "调试").click()
    wait_for(lambda: len(browser.driver.window_handles) == 2, what="the terminal window")
    browser.driver.switch_to.window(
        [h for h in browser.driver.window_handles if h != panel_window][0])
    assert browser.driver.current_url.endswith("/ttyd/webdemo/")

    def wait_text(check, what):
        browser.wait_for_script(f"return {check.replace('TEXT', TERMINAL_TEXT)}", what=what)

    wait_text("TEXT.includes('[Proofbed:webdemo] / #')", "the prompt")
    typing = browser.driver.find_element("css selector", ".xterm-helper-textarea")
    typing.send_keys("pb-status\n")
    wait_text("TEXT.includes('Working directory: /')", "pb-status")
    typing.send_keys("id -u\n")
    wait_text("/\\n0\\n/.test(TEXT)", "id -u")
    text = browser.driver.execute_script(f"return {TERMINAL_TEXT}")
    assert "Proofbed Developer Terminal" in text and "IP: 172.18.50.11" in text
    # The terminal fills its window.
    width, screen = browser.driver.execute_script(
        "return [document.getElementById('terminal').clientWidth,"
        " document.querySelector('.xterm-screen').clientWidth]")
    assert screen > width * 0.9
    typing.send_keys("exit\n")
    browser.wait_for_script("return !document.getElementById('status').hidden", what="the end notice")
    assert browser.driver.find_element("id", "reconnect").is_displayed()
