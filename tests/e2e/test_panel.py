# SPDX-License-Identifier: Apache-2.0
"""The panel page in a real Chromium, driven by clicks against the real router
with real installed apps. Every test fails on a console error of the page."""
import base64
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import threading

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from browser import FIND_CARD, Panel, start_browser
from helpers import BUILD, EXAMPLES, make_package, temp_leftovers, upload, wait_for

OUTPUT = os.environ.get("PB_TEST_OUTPUT") or os.path.join(BUILD, "test-output")
NOT_FOUND = "404 page not found\n"
PUBLIC_IP = "203.0.113.30"

@pytest.fixture
def panel(router):
    browser = start_browser()
    yield Panel(browser, router)
    browser.quit()


def install_example(router, name):
    reply = upload(router, os.path.join(EXAMPLES, name + ".vpk"))
    assert reply["code"] == 0, reply
    return reply["data"]["AppID"]


def app_record(router, app):
    return router.api("/api/apps")["data"].get(app)


def tiny_app(workdir, app_id, name=None, start="#!/bin/sh\nexec sleep 1000\n", files=None):
    manifest = {"id": app_id, "name": name or app_id, "version": "1", "permissions": ["shell"]}
    contents = {"manifest.json": json.dumps(manifest), "scripts/start.sh": start}
    contents.update(files or {})
    return make_package(os.path.join(workdir, f"{len(os.listdir(workdir))}.vpk"), contents,
                        top="pkg", mode=0o755)


def test_route_header_and_empty_panel(panel):
    router = panel.router
    r = router.get("/")
    assert r.status_code == 200 and r.headers["Content-Type"] == "text/html; charset=utf-8"
    assert '<html lang="zh">' in r.text and "还没有安装应用" in r.text
    for path in ["/favicon.ico", "/index.html", "/x/y", "/%41"]:
        r = router.get(path)
        assert (r.status_code, r.text) == (404, NOT_FOUND), path
    # The icon the page names instead.
    r = router.get("/favicon.svg")
    assert (r.status_code, r.headers["Content-Type"]) == (200, "image/svg+xml")
    assert r.text.startswith("<svg ") and 'href="/favicon.svg"' in router.get("/").text

    panel.open()
    assert panel.driver.title == "Proofbed"
    assert panel.text("version").startswith("v")
    assert f"port={router.port}" in panel.text("system-info")
    assert "网段 172.18.50.0/24 · 网关 172.18.50.1 · " in panel.js("return document.querySelector('.sub').textContent;")
    assert panel.level_radios() == [["0", True, False], ["1", False, False], ["2", False, False]]
    assert panel.text("level-status") == "当前 L0 · 最高可选 L2"
    assert panel.js("return document.querySelector('#apps h2').textContent;") == "已安装应用 (0)"
    panel.wait("return document.getElementById('audit-pane').textContent === '暂无权限拦截记录';", "the audit pane")
    assert panel.text("audit-timer-state") == "运行中"
    panel.driver.find_element(By.CSS_SELECTOR, '#audit-refresh option[value="0"]').click()
    assert panel.text("audit-timer-state") == "已停止"

    # An empty address is refused on the page; nothing is sent.
    panel.driver.find_element(By.ID, "remote-url").send_keys("   ")
    panel.driver.find_element(By.ID, "remote-button").click()
    assert panel.text("package-status") == "请输入下载 URL"
    assert "error" in panel.js("return document.getElementById('package-status').className;")


def test_upload_start_open_and_stop(panel, workdir):
    router = panel.router
    panel.open()
    # Every text the status line shows, kept across the reload.
    panel.js("""sessionStorage.setItem('statuses', '[]');
      new MutationObserver(() => {
        const seen = JSON.parse(sessionStorage.getItem('statuses'));
        seen.push(document.getElementById('package-status').textContent);
        sessionStorage.setItem('statuses', JSON.stringify(seen));
      }).observe(document.getElementById('package-status'), {childList: true, characterData: true, subtree: true});""")
    chooser = panel.driver.find_element(By.CSS_SELECTOR, '#upload-form input[type="file"]')
    assert chooser.get_attribute("accept") == ".vpk,.tar.gz" and chooser.get_attribute("required") == "true"

    # A broken package fails in red and leaves nothing behind.
    broken = os.path.join(workdir, "broken.vpk")
    with open(broken, "wb") as f:
        f.write(b"not a package" * 1000)
    chooser.send_keys(broken)
    panel.driver.find_element(By.ID, "upload-button").click()
    panel.wait("return document.getElementById('package-status').textContent.startsWith('失败: ');",
               "the upload failure")
    assert "error" in panel.js("return document.getElementById('package-status').className;")
    assert router.api("/api/apps")["data"] == {}
    assert set(os.listdir(os.path.join(router.data_dir, "apps"))) <= {"index.json", "uid-map.json"}
    assert temp_leftovers(router) == []

    chooser.send_keys(os.path.join(EXAMPLES, "webdemo.vpk"))
    panel.click_and_reload(panel.driver.find_element(By.ID, "upload-button"))
    statuses = json.loads(panel.js("return sessionStorage.getItem('statuses');"))
    assert "安装中..." in statuses
    assert any(re.fullmatch(r"安装中\.\.\. (100|[1-9]?\d)%", s) for s in statuses), statuses
    assert panel.js("return document.querySelector('.app-name').textContent;") == "Web demo"
    assert panel.actions("webdemo") == ["启动", "调试", "配置", "详情", "导出交付包", "审计报告", "卸载"]
    assert temp_leftovers(router) == []

    panel.click_and_reload(panel.action("webdemo", "启动"))
    assert app_record(router, "webdemo")["state"] == "running"
    assert panel.actions("webdemo")[:2] == ["打开", "停止"]
    assert panel.js("return (() => {" + FIND_CARD + "})().querySelector('.ip').textContent;",
                    "webdemo") == "172.18.50.11:8080"
    assert panel.js("return (() => {" + FIND_CARD + "})().querySelector('.origin-port').textContent;",
                    "webdemo") == f"页面端口 {router.app_port('webdemo')}"

    # "打开" opens the app's page in a new tab.
    panel_tab = panel.driver.current_window_handle
    panel.action("webdemo", "打开").click()
    wait_for(lambda: len(panel.driver.window_handles) == 2, what="the new tab")
    panel.driver.switch_to.window([h for h in panel.driver.window_handles if h != panel_tab][0])

    def app_page():
        if "hello from webdemo" in panel.js("return document.body ? document.body.innerText : '';"):
            return True
        panel.driver.refresh()  # the app's server may still be starting
        return False
    wait_for(app_page, timeout=60, what="the app's page")
    # It opened on the app's own origin, at the app's root.
    assert panel.driver.current_url == router.app_url("webdemo") + "/"
    # What the app's own page logs (its missing icon) is the app's business.
    panel.browser.ignore_console()
    panel.driver.close()
    panel.driver.switch_to.window(panel_tab)

    panel.click_and_reload(panel.action("webdemo", "停止"))
    assert app_record(router, "webdemo")["state"] == "stopped"
    assert panel.actions("webdemo")[0] == "启动"


def test_aborted_upload_installs_nothing(router):
    body = (b"--b\r\nContent-Disposition: form-data; name=\"pkg\"; filename=\"x.vpk\"\r\n\r\n" +
            open(os.path.join(EXAMPLES, "webdemo.vpk"), "rb").read()[:2000])
    head = (f"POST /api/install HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
            f"Content-Length: {len(body) + 100000}\r\n").encode()
    auth = base64.b64encode(f"{router.user}:{router.password}".encode())
    with socket.create_connection(("127.0.0.1", router.port)) as s:
        s.sendall(head + b"Authorization: Basic " + auth + b"\r\n\r\n" + body)
    wait_for(lambda: not temp_leftovers(router), what="the temporary file to go")
    assert router.api("/api/apps")["data"] == {}


@pytest.fixture
def public_server():
    """A package server on a public documentation address of the world's loopback."""
    subprocess.run(["ip", "addr", "add", PUBLIC_IP + "/32", "dev", "lo"], check=True)
    package = open(os.path.join(EXAMPLES, "webdemo.vpk"), "rb").read()
    hits = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            hits.append(self.path)
            found = self.path == "/webdemo.vpk"
            self.send_response(200 if found else 404)
            self.send_header("Content-Length", str(len(package) if found else 0))
            self.end_headers()
            if found:
                self.wfile.write(package)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer((PUBLIC_IP, 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://{PUBLIC_IP}:{server.server_port}", hits
    server.shutdown()
    subprocess.run(["ip", "addr", "del", PUBLIC_IP + "/32", "dev", "lo"])


def test_remote_install(panel, public_server):
    base, hits = public_server
    panel.open()
    field = panel.driver.find_element(By.ID, "remote-url")
    assert field.get_attribute("type") == "url" and field.get_attribute("placeholder").endswith(".vpk")

    field.send_keys(base + "/missing.vpk")
    panel.driver.find_element(By.ID, "remote-button").click()
    panel.wait("return document.getElementById('package-status').textContent.startsWith('失败: ');",
               "the download failure")
    assert panel.text("package-status") == "失败: 下载服务器返回 HTTP 404"

    field.clear()
    field.send_keys("  " + base + "/webdemo.vpk ")
    panel.click_and_reload(panel.driver.find_element(By.ID, "remote-button"))
    assert hits == ["/missing.vpk", "/webdemo.vpk"]
    assert panel.card("webdemo") is not None
    assert app_record(panel.router, "webdemo")["state"] == "installed"


def test_options_form_saves_and_restarts(panel, workdir):
    router = panel.router
    options = [
        {"attrname": "PORT", "type": "integer", "default": 8080, "min": 1, "max": 65535,
         "label": {"zh": "端口", "en": "Port"}, "required": True},
        {"attrname": "SECRET", "type": "password", "label": {"zh": "密码"}},
        {"attrname": "GREETING", "type": "text", "default": "hi"},
    ]
    assert upload(router, tiny_app(workdir, "opts", files={"app/option.json": json.dumps(options)}))["code"] == 0
    panel.open()
    panel.action("opts", "配置").click()
    panel.wait("return !document.getElementById('options').hidden && "
               "document.querySelectorAll('#options-fields input').length === 3;", "the options form")
    assert panel.text("options-title") == "应用配置：opts"
    fields = panel.js("return [...document.querySelectorAll('#options-fields .field')].map((f) => {"
                      "const i = f.querySelector('input');"
                      "return [f.querySelector('label').textContent, i.name, i.type, i.value, i.required, i.min, i.max];});")
    assert fields == [["端口", "PORT", "number", "8080", True, "1", "65535"],
                      ["密码", "SECRET", "password", "", False, "", ""],
                      ["GREETING", "GREETING", "text", "hi", False, "", ""]]

    # The browser holds back values outside the declared rules; nothing is sent.
    port = panel.driver.find_element(By.CSS_SELECTOR, '#options-fields input[name="PORT"]')
    save = panel.driver.find_element(By.ID, "options-save")
    for bad in ["", "70000"]:
        port.clear()
        if bad:
            port.send_keys(bad)
        save.click()
        assert panel.text("options-status") == ""
    assert not os.path.exists(os.path.join(router.data_dir, "apps", "opts", "native-state", "app-config",
                                           "environment"))

    port.clear()
    port.send_keys("8081")
    panel.driver.find_element(By.CSS_SELECTOR, '#options-fields input[name="SECRET"]').send_keys("s3cr=t")
    panel.click_and_reload(save)
    env = open(os.path.join(router.data_dir, "apps", "opts", "native-state", "app-config", "environment")).read()
    assert env == "PORT=8081\nSECRET=s3cr=t\nGREETING=hi\n"
    assert app_record(router, "opts")["state"] == "running"

    # "关闭" hides the section again.
    panel.action("opts", "配置").click()
    panel.wait("return !document.getElementById('options').hidden;", "the options form")
    panel.driver.find_element(By.ID, "options-close").click()
    assert panel.js("return document.getElementById('options').hidden;")


def test_detail_view_audit_pane_and_clear_logs(panel):
    router = panel.router
    install_example(router, "webdemo")
    assert router.api("/api/start", method="POST", params={"app": "webdemo"})["code"] == 0
    audit_log = os.path.join(router.data_dir, "apps", "webdemo", "data", "pb-audit.log")
    wait_for(lambda: os.path.exists(audit_log) and "mkfs" in open(audit_log).read(), what="audit records")
    panel.open()

    # The audit pane: one coloured row per record, newest last.
    panel.wait("return document.querySelectorAll('#audit-pane .audit-row').length > 0;", "audit rows")
    rows = panel.js("return [...document.querySelectorAll('#audit-pane .audit-row')].map((r) =>"
                    "[r.className, r.querySelector('.icon').textContent, r.querySelector('.cmd').textContent,"
                    " r.querySelector('.reason').textContent]);")
    looks = {"faked": "⚠", "executed": "✓", "blocked": "✗", "granted": "🔑"}
    for cls, icon, cmd, reason in rows:
        result = cls.split("r-")[-1] if "r-" in cls else None
        assert icon == looks.get(result, "•"), (cls, icon, cmd)
        assert " app=webdemo" in reason
    assert len({row[1] for row in rows}) >= 2, rows
    panel.driver.find_element(By.CSS_SELECTOR, '#audit-app option[value="webdemo"]').click()
    panel.driver.find_element(By.CSS_SELECTOR, '#audit-limit option[value="50"]').click()
    panel.wait("return document.querySelectorAll('#audit-pane .audit-row').length > 0;", "filtered rows")

    panel.action("webdemo", "详情").click()
    panel.wait("return !document.getElementById('detail').hidden && "
               "document.getElementById('detail-audit').textContent.includes('mkfs');", "the detail panes")
    assert panel.text("detail-title") == "应用详情：webdemo"
    assert panel.js("return [document.getElementById('tab-audit').getAttribute('aria-selected'),"
                    " document.getElementById('detail-output').hidden];") == ["true", True]
    panel.driver.find_element(By.ID, "tab-output").click()
    assert panel.js("return [document.getElementById('detail-audit').hidden,"
                    " document.getElementById('detail-output').hidden];") == [True, False]

    # The poll picks up new output.
    with open(os.path.join(router.data_dir, "apps", "webdemo", "app.stdout.log"), "a") as f:
        f.write("a line the test wrote\n")
    panel.wait("return document.getElementById('detail-output').textContent.includes('a line the test wrote');",
               "the polled output")

    panel.driver.find_element(By.ID, "clear-logs").click()
    panel.answer("确定清理所有应用的权限审计和运行输出日志？应用与配置不会删除。", accept=False)
    assert os.path.getsize(audit_log) > 0
    panel.driver.find_element(By.ID, "clear-logs").click()
    panel.answer("确定清理所有应用的权限审计和运行输出日志？应用与配置不会删除。")
    panel.answer("日志已清理")
    assert os.path.getsize(audit_log) == 0
    panel.wait("return document.getElementById('audit-pane').textContent === '暂无权限拦截记录' &&"
               " document.getElementById('detail-audit').textContent === '（暂无权限拦截记录）' &&"
               " document.getElementById('detail-output').textContent === '（暂无输出）';", "emptied panes")


def test_level_switch_asks_twice_and_can_be_cancelled(panel, workdir):
    router = panel.router
    install_example(router, "webdemo")
    assert upload(router, tiny_app(workdir, "other"))["code"] == 0
    reply = router.api("/api/runtime-mode", method="POST", json={"app": "other", "mode": 1})
    assert reply["code"] == 0
    levels = lambda: {a: r["runtime_mode"] for a, r in router.api("/api/apps")["data"].items()}
    panel.open()
    assert [checked for _, checked, _ in panel.level_radios()] == [False, False, False]
    assert panel.text("level-status") == "当前应用等级不一致"

    first = lambda level: (f"切换到 L{level} 会立即停止所有应用进程，并把全部应用统一设置为 L{level}。"
                           "切换后应用保持停止，需要手动启动。")
    second = "L2 中所有应用均按宿主原生方式运行，风险等同直接安装并执行 VPK。再次确认？"
    # Cancelled at the first question, then at the second: nothing is sent,
    # the radios go back to what the router says.
    panel.radio(1).click()
    panel.answer(first(1), accept=False)
    panel.wait("return [...document.querySelectorAll('input[name=\"runtime-level\"]')].every((r) => !r.checked);",
               "the radios to reset")
    panel.radio(2).click()
    panel.answer(first(2))
    panel.answer(second, accept=False)
    panel.wait("return [...document.querySelectorAll('input[name=\"runtime-level\"]')].every((r) => !r.checked);",
               "the radios to reset")
    assert levels() == {"webdemo": 0, "other": 1}

    def confirm_level(level):
        def dialogs():
            panel.answer(first(level))
            if level == 2:
                panel.answer(second)
            panel.answer(f"所有应用已停止，并统一设置为 L{level}")
        return dialogs

    panel.click_and_reload(panel.radio(1), confirm_level(1))
    assert levels() == {"webdemo": 1, "other": 1}
    assert panel.level_radios()[1] == ["1", True, False]
    assert panel.text("level-status") == "当前 L1 · 最高可选 L2"
    assert panel.js("return [...document.querySelectorAll('.app .badge')].filter((b) => b.textContent === '运行 L1')"
                    ".map((b) => b.className);") == ["badge badge-net", "badge badge-net"]
    assert "L2监控" not in panel.actions("other")

    panel.click_and_reload(panel.radio(2), confirm_level(2))
    assert levels() == {"webdemo": 2, "other": 2}
    assert "L2监控" in panel.actions("other")
    panel.action("other", "L2监控").click()
    panel.answer("no L2 run recorded")


def test_uninstall_and_clear_apps_confirm(panel, workdir):
    router = panel.router
    install_example(router, "webdemo")
    assert upload(router, tiny_app(workdir, "other", name="Other app"))["code"] == 0
    panel.open()

    panel.action("other", "卸载").click()
    panel.answer("卸载 Other app？", accept=False)
    assert app_record(router, "other") is not None
    panel.click_and_reload(panel.action("other", "卸载"), lambda: panel.answer("卸载 Other app？"))
    assert app_record(router, "other") is None and panel.card("other") is None

    first = panel.dialog
    button = lambda: panel.driver.find_element(By.ID, "clear-apps")
    button().click()
    assert first().text.startswith("危险操作：确定停止并卸载全部应用？应用数据、配置和日志都会删除")
    first().dismiss()
    button().click()
    first().accept()
    panel.answer("再次确认：真的清空全部已安装应用？此操作不可撤销。", accept=False)
    assert app_record(router, "webdemo") is not None

    def both():
        first().accept()
        panel.answer("再次确认：真的清空全部已安装应用？此操作不可撤销。")
        panel.answer("应用已清空")
    panel.click_and_reload(button(), both)
    assert router.api("/api/apps")["data"] == {}
    assert panel.js("return document.querySelector('#apps .empty').textContent;") == "还没有安装应用"


def test_failed_app_offers_retry(make_router, workdir):
    router = make_router()
    assert upload(router, tiny_app(workdir, "fragile", name="Fragile"))["code"] == 0
    router.kill()
    # The app's tree is damaged while the router is down: the boot start fails.
    os.unlink(os.path.join(router.data_dir, "apps", "fragile", "current"))
    router.start()
    wait_for(lambda: app_record(router, "fragile")["state"] == "failed", what="the failed state")

    browser = start_browser()
    try:
        panel = Panel(browser, router).open()
        actions = panel.actions("fragile")
        assert actions[:2] == ["启动失败", "重试"] and "启动" not in actions
        assert panel.js("return getComputedStyle((() => {" + FIND_CARD + "})().querySelector('.failed-text')).color;",
                        "fragile") in ("rgb(220, 38, 38)", "rgb(248, 113, 113)")
        panel.action("fragile", "重试").click()
        assert panel.dialog().text != ""
        panel.dialog().accept()
    finally:
        browser.quit()


def test_markup_in_names_and_labels_stays_text(panel, workdir):
    router = panel.router
    app_id = "x'\"<b>&y"
    name = "<img src=/nope onerror=\"window.__pwned=1\">'\"&amp;"
    label = "<b onmouseover=\"window.__pwned=2\">端口</b>'\""
    options = [{"attrname": "PORT", "type": "text", "label": {"zh": label}}]
    package = tiny_app(workdir, app_id, name=name, files={"app/option.json": json.dumps(options)})
    assert upload(router, package)["code"] == 0, router.log()
    panel.open()
    card = panel.card(app_id)
    assert card is not None
    assert panel.js("return arguments[0].querySelector('.app-name').textContent;", card) == name
    assert panel.js("return arguments[0].querySelectorAll('img, b b').length;", card) == 0
    assert panel.js("return [...document.querySelectorAll('#audit-app option')].map((o) => [o.value, o.textContent]);") \
        == [["", "全部"], [app_id, name]]

    panel.action(app_id, "配置").click()
    panel.wait("return document.querySelectorAll('#options-fields input').length === 1;", "the options form")
    assert panel.text("options-title") == "应用配置：" + app_id
    assert panel.js("return document.querySelector('#options-fields label').textContent;") == label
    assert panel.js("return document.querySelectorAll('#options-fields b').length;") == 0
    ActionChains(panel.driver).move_to_element(
        panel.driver.find_element(By.CSS_SELECTOR, "#options-fields label")).perform()

    panel.action(app_id, "卸载").click()
    panel.answer("卸载 " + name + "？", accept=False)
    assert panel.js("return window.__pwned === undefined;")
    assert app_record(router, app_id) is not None


def viewport(panel, width, height=900, dark=False):
    panel.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                 {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
    panel.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
        "features": [{"name": "prefers-color-scheme", "value": "dark" if dark else "light"}]})


def layout(panel):
    """Columns of the card list and of the first card's action grid, from positions."""
    return panel.js("""
      const columns = (elements) => {
        const tops = elements.map((e) => Math.round(e.getBoundingClientRect().top));
        return tops.filter((t) => t === tops[0]).length;
      };
      const cards = [...document.querySelectorAll('.app')];
      return [columns(cards), columns([...cards[0].querySelector('.actions').children])];""")


def test_layout_breakpoints_colours_focus_and_screenshots(panel, request):
    router = panel.router
    for name in ("webdemo", "nativedemo", "l2demo"):
        install_example(router, name)
    assert router.api("/api/start", method="POST", params={"app": "webdemo"})["code"] == 0
    panel.open()

    expected = {1280: [2, 4], 900: [2, 4], 899: [1, 4], 560: [1, 4], 559: [1, 2]}
    for width, want in expected.items():
        viewport(panel, width)
        assert layout(panel) == want, width

    # Colours of the look, light and dark.
    style = ("return [getComputedStyle(document.body).backgroundColor,"
             " getComputedStyle(document.getElementById('audit-pane')).backgroundColor,"
             " getComputedStyle(document.querySelector('.btn-stop')).backgroundColor,"
             " getComputedStyle(document.querySelector('.badge-basic')).color];")
    viewport(panel, 1280)
    light = panel.js(style)
    assert light == ["rgb(243, 244, 246)", "rgb(15, 27, 51)", "rgb(220, 38, 38)", "rgb(29, 78, 216)"]
    viewport(panel, 1280, dark=True)
    dark = panel.js(style)
    assert dark[0] != light[0] and dark[3] != light[3]

    # Keyboard focus is visible.
    viewport(panel, 1280)
    panel.driver.find_element(By.TAG_NAME, "body").send_keys(Keys.TAB)
    outline = panel.js("const s = getComputedStyle(document.activeElement); return [s.outlineStyle, s.outlineWidth];")
    assert outline[0] != "none" and outline[1] != "0px", outline

    folder = os.path.join(OUTPUT, request.node.name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for width in (1280, 900, 560):
        for scheme in ("light", "dark"):
            viewport(panel, width, dark=scheme == "dark")
            height = panel.js("return document.documentElement.scrollHeight;")
            viewport(panel, width, height=height, dark=scheme == "dark")
            panel.driver.save_screenshot(os.path.join(folder, f"panel-{width}-{scheme}.png"))
    assert len(os.listdir(folder)) == 6
