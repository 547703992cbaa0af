# SPDX-License-Identifier: Apache-2.0
"""The debug terminal through the router: open, the /ttyd/ proxy with its
WebSocket into the app's sandbox, close, and the table's edge cases."""
import base64
import json
import os
import re
import signal
import socket
import subprocess
import time

import pytest
import requests
import websocket
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.webdriver.common.keys import Keys

from browser import Panel, browser  # noqa: F401 (fixture)
from helpers import BIN, EXAMPLES, make_package, manifest, upload, wait_for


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

    def until(self, pattern, timeout=30):
        # The server's pings would keep the socket's own time-out from
        # ever running out: they come back here too.
        deadline = time.monotonic() + timeout
        while not re.search(pattern, self.seen):
            assert time.monotonic() < deadline, f"no {pattern!r} in {self.seen!r}"
            opcode, data = self.ws.recv_data(control_frame=True)
            if opcode == websocket.ABNF.OPCODE_BINARY and data[:1] == b"0":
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
    # The server's token is the router's secret: not in the shell's
    # environment, nor in the log.
    assert "user--end" in shell.run("echo user-$TTYD_USER$PB_TERM_AUTH_TOKEN-end", r"user-\w*-end")
    # The app's own devices: the output, unlike the typed line, reads "-2".
    written = shell.run("echo x > /dev/null && echo dev-null-$((1 + 1))",
                        r"dev-null-2\r\n|cannot create")
    assert "dev-null-2" in written, written
    # Waits for the listing itself: the previous prompt may still be arriving.
    assert "proofbed-app.log" in shell.run("ls /data", r"proofbed-app\.log")
    # On the host the shell runs as the app's user.
    shells = [p for p in os.listdir("/proc") if p.isdigit() and os.stat(f"/proc/{p}").st_uid == 1001
              and open(f"/proc/{p}/comm").read().strip() == "sh"]
    assert shells
    shell.ws.close()

    token = server_token(opened["data"]["pid"])
    assert len(token) == 64 and token not in router.log()
    assert token not in open(f"/proc/{opened['data']['pid']}/cmdline").read()

    data = os.path.join(router.data_dir, "apps", "webdemo", "data", "proofbed-app.log")
    log = os.path.join(router.data_dir, "apps", "webdemo", "app.stdout.log")
    assert os.stat(data).st_ino == os.stat(log).st_ino


def server_token(pid):
    """The token the router gave the terminal server, as root can read it."""
    environ = open(f"/proc/{pid}/environ", "rb").read().split(b"\0")
    [token] = [e.split(b"=", 1)[1] for e in environ if e.startswith(b"PB_TERM_AUTH_TOKEN=")]
    return token.decode()


def test_only_the_router_knows_the_way_in(webdemo):
    """Any process of the host reaches the server's loopback port; without
    the token of this very server it gets nowhere."""
    router = webdemo
    opened = open_terminal(router, "webdemo")["data"]
    token = server_token(opened["pid"])
    direct = f"http://127.0.0.1:{opened['port']}{opened['path']}"
    for value in (None, "webdemo", token[:-1], token.upper()):
        headers = {"X-Proofbed-Auth": value} if value is not None else {}
        assert requests.get(direct, headers=headers, timeout=30).status_code == 407, value
        with pytest.raises(websocket.WebSocketBadStatusException) as e:
            websocket.create_connection(f"ws://127.0.0.1:{opened['port']}{opened['path']}ws",
                                        subprotocols=["tty"], timeout=30,
                                        header=[f"{k}: {v}" for k, v in headers.items()])
        assert e.value.status_code == 407, value
    shell = Shell(connect(router, opened["path"]))
    shell.until(rb"\[Proofbed:webdemo\] / # ")
    shell.ws.close()

    # A terminal opened again is a new server with a token of its own.
    assert close_terminal(router, "webdemo")["code"] == 0
    again = open_terminal(router, "webdemo")["data"]
    assert server_token(again["pid"]) != token
    wait_for(lambda: not os.path.exists(f"/proc/{opened['pid']}"), what="the old server to end")
    r = requests.get(f"http://127.0.0.1:{again['port']}{again['path']}",
                     headers={"X-Proofbed-Auth": token}, timeout=30)
    assert r.status_code == 407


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
    shell.ws.close()


TERMINAL_TEXT = "(document.querySelector('.xterm-rows') || {innerText: ''}).innerText"


def wait_terminal_text(browser, check, what):
    browser.wait_for_script(f"return {check.replace('TEXT', TERMINAL_TEXT)}", what=what)


def wait_prompt(browser):
    wait_terminal_text(browser, "TEXT.includes('[Proofbed:webdemo] / #')", "the prompt")


def open_from_panel(browser, router):
    """The operator's way in: the panel's "调试" opens the shell in a new window."""
    panel = Panel(browser, router).open()
    panel_window = browser.driver.current_window_handle
    panel.action("webdemo", "调试").click()
    wait_for(lambda: len(browser.driver.window_handles) == 2, what="the terminal window")
    browser.driver.switch_to.window(
        [h for h in browser.driver.window_handles if h != panel_window][0])
    assert browser.driver.current_url.endswith("/ttyd/webdemo/")


def test_terminal_page_in_a_real_browser(webdemo, browser):
    open_from_panel(browser, webdemo)
    wait_prompt(browser)
    typing = browser.driver.find_element("css selector", ".xterm-helper-textarea")
    typing.send_keys("pb-status\n")
    wait_terminal_text(browser, "TEXT.includes('Working directory: /')", "pb-status")
    typing.send_keys("id -u\n")
    wait_terminal_text(browser, "/\\n0\\n/.test(TEXT)", "id -u")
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


def gone(pid):
    return not os.path.exists(f"/proc/{pid}")


def test_stop_and_uninstall_end_the_server_and_a_taken_port_is_passed_over(webdemo):
    router = webdemo
    with socket.socket() as held:
        # Closed connections of an earlier test may still wait on the port.
        held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        held.bind(("127.0.0.1", 8101))
        held.listen()
        first = open_terminal(router, "webdemo")["data"]
        assert first["port"] == 8102
        assert router.get("/ttyd/webdemo/").status_code == 200
    # Stopping the app ends its terminal server, not only its shell.
    assert router.api("/api/stop", params={"app": "webdemo"})["code"] == 0
    wait_for(lambda: gone(first["pid"]), what="the terminal server to end with the app")
    assert router.get("/ttyd/webdemo/").status_code == 404
    assert router.api("/api/start", params={"app": "webdemo"})["code"] == 0
    second = open_terminal(router, "webdemo")["data"]
    assert second["port"] == 8103
    assert router.api("/api/uninstall", params={"app": "webdemo"})["code"] == 0
    wait_for(lambda: gone(second["pid"]), what="the terminal server to end with the app")


def test_a_terminal_that_cannot_open_says_why(make_router, workdir, browser):
    broken = os.path.join(workdir, "broken-ttyd")
    with open(broken, "w") as f:
        f.write("#!/bin/sh\necho 'broken-ttyd: cannot open /dev/ptmx: no such device' >&2\nexit 3\n")
    os.chmod(broken, 0o755)
    router = make_router({"PB_TTYD_BIN": broken})
    upload(router, os.path.join(EXAMPLES, "webdemo.vpk"))
    # Installed, not started: there is no sandbox for a shell yet, and no
    # server is started to fail in a window of its own.
    stopped = "the app is not running: start it first"
    assert open_terminal(router, "webdemo") == {"code": 1, "msg": stopped}
    # The operator reads it in the panel, not in the router's log.
    panel = Panel(browser, router).open()
    panel.action("webdemo", "调试").click()
    panel.answer(stopped)
    assert len(browser.driver.window_handles) == 1

    assert router.api("/api/start", params={"app": "webdemo"})["code"] == 0
    broken_server = "start ttyd: broken-ttyd: cannot open /dev/ptmx: no such device"
    assert open_terminal(router, "webdemo") == {"code": 2, "msg": broken_server}
    panel.action("webdemo", "调试").click()
    panel.answer(broken_server)
    assert len(browser.driver.window_handles) == 1


def test_restarted_router_ends_the_servers_of_its_earlier_run(make_router, browser):
    """A router killed and started again finds its earlier terminal server
    still holding the port: it ends that one, and "调试" works at once."""
    router = make_router()
    upload(router, os.path.join(EXAMPLES, "webdemo.vpk"))
    assert router.api("/api/start", params={"app": "webdemo"})["code"] == 0
    old = open_terminal(router, "webdemo")["data"]
    # The same program and app, but another data directory's: not ours.
    stranger = subprocess.Popen(
        [os.path.join(BIN, "pb-term"), "--interface", "127.0.0.1", "--port", "0", "--base-path",
         "/ttyd/webdemo", "ip", "netns", "exec", "app-webdemo", os.path.join(BIN, "pb-exec"),
         "--rootfs", "/elsewhere/apps/webdemo/merged", "--", "/bin/sh", "-i"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        router.kill()
        assert not gone(old["pid"]), "a terminal server outlives its router"
        router = make_router(data_dir=router.data_dir)
        wait_for(lambda: gone(old["pid"]), what="the earlier server to be ended")
        assert "ended 1 terminal server(s) of an earlier run" in router.log()
        assert stranger.poll() is None

        # The restart remade the app's network; a browser that notices that
        # change while it loads a page drops the load (ERR_NETWORK_CHANGED),
        # as it would for any site: the operator reloads, and so does the test.
        for attempt in (1, 2):
            open_from_panel(browser, router)
            try:
                wait_prompt(browser)
                break
            except AssertionError:
                changed = any("ERR_NETWORK_CHANGED" in m for m in browser.console_messages())
                if attempt == 2 or not changed:
                    raise
                browser.ignore_console()
                browser.driver.close()
                browser.driver.switch_to.window(browser.driver.window_handles[0])
        assert open_terminal(router, "webdemo")["data"]["port"] == 8101
    finally:
        stranger.send_signal(signal.SIGTERM)
        stranger.wait(timeout=30)


# The rows of the terminal as drawn, one text each.
TERMINAL_ROWS = "[...document.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent)"
# A complete frame of top: its summary on the first row, drawn once.
TOP_SCREEN = (f"(() => {{ const rows = {TERMINAL_ROWS}; return rows[0].startsWith('Mem:') && "
              "rows.filter((r) => r.includes('Load average')).length === 1 && "
              "rows.some((r) => /PID\\s+PPID\\s+USER/.test(r)) && "
              "!rows.some((r) => r.includes('[Proofbed:webdemo]')); })()")


def app_processes_named(uid, name):
    found = []
    for p in os.listdir("/proc"):
        try:
            if p.isdigit() and os.stat(f"/proc/{p}").st_uid == uid and \
                    open(f"/proc/{p}/comm").read().strip() == name:
                found.append(int(p))
        except FileNotFoundError:
            pass
    return found


def test_reload_brings_back_the_same_top_and_a_second_window_watches(webdemo, browser):
    router = webdemo
    path = open_terminal(router, "webdemo")["data"]["path"]
    browser.log_in(router.url + path, router.user, router.password)
    wait_prompt(browser)
    browser.driver.find_element("css selector", ".xterm-helper-textarea").send_keys("top\n")
    browser.wait_for_script("return " + TOP_SCREEN, what="top's screen")
    top = app_processes_named(1001, "top")
    assert len(top) == 1

    browser.driver.refresh()
    browser.wait_for_script("return " + TOP_SCREEN, what="top's screen after the reload")
    assert app_processes_named(1001, "top") == top, "the same top, not a new shell"
    role = "return document.getElementById('role').hidden ? '' : document.getElementById('role').textContent"
    assert browser.driver.execute_script(role) == ""

    # A second window of the same terminal watches what the first one types.
    first = browser.driver.current_window_handle
    browser.driver.switch_to.new_window("tab")
    browser.driver.get(router.url + path)
    browser.wait_for_script("return " + TOP_SCREEN, what="top's screen in the second window")
    assert browser.driver.execute_script(role) == "View only: another window types"
    browser.driver.switch_to.window(first)
    browser.wait_for_script(role.replace("return ", "return (") + ") === 'You type here · 1 more watching'",
                            what="the writer's badge")
    browser.driver.find_element("css selector", ".xterm-helper-textarea").send_keys("q")
    wait_for(lambda: not app_processes_named(1001, "top"), what="top to quit")
    wait_prompt(browser)


def row_word_center(browser, word):
    """The middle of WORD where the terminal draws it on a row of its own."""
    return browser.driver.execute_script("""
      const row = [...document.querySelectorAll('.xterm-rows > div')]
        .find((r) => r.textContent.trim() === arguments[0]);
      if (!row) return null;
      const walker = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
      const range = document.createRange();
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const at = node.data.indexOf(arguments[0]);
        if (at >= 0) {
          range.setStart(node, at);
          range.setEnd(node, at + arguments[0].length);
          const box = range.getBoundingClientRect();
          return [box.left + box.width / 2, box.top + box.height / 2];
        }
      }
      return null;""", word)


def paste(browser):
    ActionChains(browser.driver).key_down(Keys.CONTROL).key_down(Keys.SHIFT).send_keys("v") \
        .key_up(Keys.SHIFT).key_up(Keys.CONTROL).perform()


def test_copy_and_paste_on_a_plain_http_address(webdemo, browser):
    """Not localhost: the page has no clipboard API, and selecting still copies."""
    router = webdemo
    path = open_terminal(router, "webdemo")["data"]["path"]
    browser.log_in(f"http://172.18.50.1:{router.port}{path}", router.user, router.password)
    assert browser.driver.execute_script("return window.isSecureContext") is False
    wait_prompt(browser)
    typing = browser.driver.find_element("css selector", ".xterm-helper-textarea")
    typing.send_keys("echo copy-$((6*7))-marker\n")
    # The prompt after it too: nothing is drawn any more while the word is
    # selected.
    wait_terminal_text(browser, "TEXT.includes('\\ncopy-42-marker\\n[Proofbed:webdemo] / #')",
                       "the marker")

    x, y = row_word_center(browser, "copy-42-marker")
    click = ActionBuilder(browser.driver)
    click.pointer_action.move_to_location(int(x), int(y))
    click.pointer_action.double_click()
    click.perform()
    typing.send_keys("echo pasted:")
    paste(browser)
    typing.send_keys("\n")
    wait_terminal_text(browser, "TEXT.includes('\\npasted:copy-42-marker\\n')", "the pasted selection")

    # A program sets the clipboard through OSC 52 (base64 of "osc-52-text")
    # right after the user's Enter: offered with its text, and nothing is
    # copied until the user clicks to copy it.
    typing.send_keys("printf '\\033]52;c;b3NjLTUyLXRleHQ=\\a'; echo sent\n")
    wait_terminal_text(browser, "TEXT.includes('\\nsent\\n')", "the clipboard request")
    assert offer(browser) == ["The program sent 11 characters for the clipboard:", "osc-52-text"]
    typing.send_keys("echo pasted:")
    paste(browser)
    typing.send_keys("\n")
    wait_terminal_text(browser, "TEXT.includes('\\npasted:copy-42-marker\\n')",
                       "the clipboard as it was")
    browser.driver.find_element("id", "copy-offer-copy").click()
    browser.wait_for_script("return document.getElementById('copy-notice').textContent === "
                            "'Copied 11 characters the program sent.'", what="the copy")
    assert offer(browser) is None
    typing.send_keys("echo pasted:")
    paste(browser)
    typing.send_keys("\n")
    wait_terminal_text(browser, "TEXT.includes('\\npasted:osc-52-text\\n')", "the program's text")

    # Replayed requests are not offered again; one that comes later is, and
    # a dismissed offer copies nothing.
    go = os.path.join(router.data_dir, "apps", "webdemo", "data", "go")
    os.mkfifo(go, 0o666)
    os.chmod(go, 0o666)
    typing.send_keys("printf '\\033]52;c;cmVwbGF5ZWQ=\\a'; cat /data/go; "
                     "printf '\\033]52;c;bGF0ZXItdGV4dA==\\a'; echo later\n")
    browser.wait_for_script("return !document.getElementById('copy-offer').hidden", what="the offer")
    assert offer(browser)[1] == "replayed"
    browser.driver.refresh()
    wait_terminal_text(browser, "TEXT.includes('echo later\\n')", "the replay")
    assert offer(browser) is None
    with open(go, "w"):
        pass
    browser.wait_for_script("return !document.getElementById('copy-offer').hidden", what="the offer")
    assert offer(browser) == ["The program sent 10 characters for the clipboard:", "later-text"]
    browser.driver.find_element("id", "copy-offer-dismiss").click()
    assert offer(browser) is None
    typing = browser.driver.find_element("css selector", ".xterm-helper-textarea")
    typing.send_keys("echo pasted:")
    paste(browser)
    typing.send_keys("\n")
    wait_terminal_text(browser, "TEXT.includes('\\npasted:osc-52-text\\n')",
                       "the clipboard as it was")


def offer(browser):
    """The clipboard offer's title and text while it is shown, else None."""
    return browser.driver.execute_script(
        "const o = document.getElementById('copy-offer');"
        "return o.hidden ? null : [document.getElementById('copy-offer-title').textContent,"
        " document.getElementById('copy-offer-text').textContent];")
