# SPDX-License-Identifier: Apache-2.0
"""App pages on origins of their own, and no state change from another page.

Each app's pages are served at the root of a port of its own. The panel port
hands a browser that opens /web/<id>/ over to that port with a one-use
ticket; the port knows the browser by a session cookie valid there only. The
shared app port keeps /web/<id>/ as a redirect there, and serves apps that
have no port of their own. Every port refuses changes from pages of other
origins; the panel takes state changes by POST only. The last test lets two
hostile app pages loose in a real Chromium that holds the panel's login.
"""
import json
import os
import socket
import subprocess
import tarfile

import pytest
import requests

from browser import browser  # noqa: F401 (fixture)
from helpers import EXAMPLES, make_package, manifest, upload, wait_for

PAGE = {"Accept": "text/html,application/xhtml+xml,*/*;q=0.8"}
OTHER = "hostileb"


def start_hostile(router, app):
    assert router.api("/api/start", params={"app": app}) == {"code": 0, "msg": "ok"}
    wait_for(lambda: router.get(f"/web/{app}/api/data").status_code == 200,
             what=f"the page server of {app}")


@pytest.fixture
def hostile(router):
    upload(router, os.path.join(EXAMPLES, "hostilepage.vpk"))
    start_hostile(router, "hostilepage")
    return router


@pytest.fixture
def two_hostile(hostile, workdir):
    """A second hostile app beside the first: the same pages under another id."""
    root = os.path.join(workdir, "second-hostile")
    with tarfile.open(os.path.join(EXAMPLES, "hostilepage.vpk")) as t:
        t.extractall(root)
    os.rename(os.path.join(root, "hostilepage"), os.path.join(root, OTHER))
    path = os.path.join(root, OTHER, "manifest.json")
    with open(path) as f:
        m = json.load(f)
    m.update(id=OTHER, name="Second hostile page")
    with open(path, "w") as f:
        json.dump(m, f)
    subprocess.run(["tar", "-czf", root + ".vpk", "-C", root, OTHER], check=True)
    upload(hostile, root + ".vpk")
    start_hostile(hostile, OTHER)
    return hostile


def hand_over(router, target, origin):
    """A browser's way in: the panel's answer to opening `target`, which must
    lead to a ticket on `origin`."""
    r = router.get(target, headers=PAGE)
    assert r.status_code == 302, (r.status_code, r.text)
    assert r.headers["Referrer-Policy"] == "no-referrer"
    ticket_url = r.headers["Location"]
    assert ticket_url.startswith(origin + "/.pb/ticket?ticket="), ticket_url
    return ticket_url


def redeem(ticket_url):
    return requests.get(ticket_url, allow_redirects=False, timeout=30)


def session(router, app):
    """A session on the app's own port: (cookie name, token)."""
    r = redeem(hand_over(router, f"/web/{app}/", router.app_url(app)))
    [(name, token)] = r.cookies.items()
    return name, token


def requests_seen(router, app):
    """What reached the app's echo and WebSocket programs, one line each."""
    path = os.path.join(router.data_dir, "apps", app, "data", "requests.log")
    return open(path).read() if os.path.exists(path) else ""


def listening_ports(pid):
    out = subprocess.run(["ss", "-Hltnp"], capture_output=True, text=True, check=True).stdout
    return {int(line.split()[3].rsplit(":", 1)[1]) for line in out.splitlines()
            if f"pid={pid}," in line}


def test_hand_over_opens_a_session_on_the_apps_own_port_only(hostile):
    router = hostile
    own = router.app_url("hostilepage")
    port = router.app_port("hostilepage")
    assert port == router.app_ports[0]  # the first of the range
    ticket_url = hand_over(router, "/web/hostilepage/cgi-bin/echo.cgi?x=1", own)
    # On the app's own origin the app lives at the root.
    r = redeem(ticket_url)
    assert r.status_code == 302 and r.headers["Location"] == "/cgi-bin/echo.cgi?x=1"
    assert r.headers["Referrer-Policy"] == "no-referrer"
    name, _, rest = r.headers["Set-Cookie"].partition("=")
    token = rest.split(";")[0]
    assert name == f"pb_web_{port}" and len(token) >= 32
    assert sorted(a.strip() for a in rest.split(";")[1:]) == ["HttpOnly", "Path=/", "SameSite=Lax"]
    # A ticket works once, on its own port only; one never issued works not at all.
    assert redeem(ticket_url).status_code == 403
    assert redeem(own + "/.pb/ticket?ticket=" + "0" * 64).status_code == 403
    elsewhere = hand_over(router, "/web/hostilepage/", own)
    assert redeem(elsewhere.replace(own, router.web_url)).status_code == 403
    assert redeem(elsewhere).status_code == 403

    # The session opens the app's port; the app never sees it, nor any of
    # the router's cookies, nor credentials, and cannot set such a cookie.
    echo = own + "/cgi-bin/echo.cgi"
    cookies = f"mine=1; pb_web_{port}={token}; pb_web=x; PB_WEB_{router.web_port}=y; pb_=z"
    r = requests.get(echo, headers={"Cookie": cookies}, timeout=30)
    assert r.status_code == 200 and r.text.splitlines()[:2] == ["cookie=mine=1", "authorization="]
    r = requests.get(echo, auth=router.auth, timeout=30)  # scripts may use the panel's login
    assert r.status_code == 200 and router.password not in r.text and "authorization=\n" in r.text
    r = requests.get(own + "/cgi-bin/set-cookie.cgi", cookies={f"pb_web_{port}": token}, timeout=30)
    assert r.headers["Set-Cookie"] == "appcookie=fromserver; Path=/"
    # Nor loosen what keeps its pages to themselves.
    assert r.headers["Cross-Origin-Resource-Policy"] == "same-origin"
    assert r.headers["Cross-Origin-Opener-Policy"] == "same-origin"
    # The app's root-relative paths are its own, the panel's API included.
    r = requests.get(own + "/api/data", cookies={f"pb_web_{port}": token}, timeout=30)
    assert r.text == "data from hostilepage\n"
    r = requests.get(own + "/api/apps", cookies={f"pb_web_{port}": token}, auth=router.auth,
                     timeout=30)
    assert r.status_code == 404 and '"code":' not in r.text

    # Without a session: a page opened goes back to the panel port, anything else is refused.
    r = requests.get(echo + "?y=2", headers=PAGE, allow_redirects=False, timeout=30)
    assert r.status_code == 302
    assert r.headers["Location"] == router.url + "/web/hostilepage/cgi-bin/echo.cgi?y=2"
    for cookie in ("", f"pb_web_{port}=" + "0" * 64, f"pb_web_{port}=planted", f"pb_web={token}",
                   f"pb_web_{router.web_port}={token}"):
        r = requests.get(echo, headers={"Cookie": cookie}, allow_redirects=False, timeout=30)
        assert r.status_code == 401, cookie
    assert requests.get(echo, auth=(router.user, "wrong"), timeout=30).status_code == 401

    # The shared port sends old links on, keeping the method; nothing of the
    # app runs there any more, and nothing of the panel ever did.
    r = requests.post(router.web_url + "/web/hostilepage/cgi-bin/echo.cgi?z=3", auth=router.auth,
                      allow_redirects=False, timeout=30)
    assert r.status_code == 307 and r.headers["Location"] == echo + "?z=3"
    r = requests.get(router.web_url + "/api/data", auth=router.auth, timeout=30,
                     headers={"Referer": router.web_url + "/web/hostilepage/"})
    assert r.status_code == 404
    for path in ["/", "/api/apps", "/ttyd/hostilepage/", "/api/runtime-level"]:
        r = requests.get(router.web_url + path, auth=router.auth, timeout=30)
        assert r.status_code == 404 and '"code":' not in r.text, path

    # A restart forgets every session; the app keeps its port. (Until the
    # restarted router has stopped the old launchers, a connection may still
    # land on a listening socket they inherited; hence the retry.)
    router.kill()
    router.start()

    def status_after_restart():
        try:
            return requests.get(echo, cookies={f"pb_web_{port}": token}, timeout=30).status_code
        except requests.ConnectionError:
            return None
    assert wait_for(status_after_restart, what="the restarted app port") == 401


def test_sessions_tickets_and_changes_stay_with_their_app(two_hostile):
    router = two_hostile
    a, b = router.app_url("hostilepage"), router.app_url(OTHER)
    a_port, b_port = router.app_port("hostilepage"), router.app_port(OTHER)
    assert b_port == a_port + 1
    a_name, a_token = session(router, "hostilepage")
    b_name, b_token = session(router, OTHER)
    # A's session, planted under B's cookie name (or under the shared
    # port's), opens nothing of B's.
    for cookie in (f"{b_name}={a_token}", f"pb_web_{router.web_port}={a_token}",
                   f"{a_name}={a_token}"):
        r = requests.get(b + "/cgi-bin/echo.cgi", headers={"Cookie": cookie}, timeout=30)
        assert r.status_code == 401, cookie
    r = requests.get(b + "/cgi-bin/echo.cgi", cookies={b_name: b_token}, timeout=30)
    assert r.status_code == 200
    # Nor does one of A's tickets.
    assert redeem(hand_over(router, "/web/hostilepage/", a).replace(a, b)).status_code == 403

    # Changes and WebSockets from any other origin are refused on every app
    # port; requests without an Origin (scripts) and from the port's own pass.
    cookies = {a_name: a_token, b_name: b_token}
    origins = [(None, 200), (b, 200), (a, 403), (router.url, 403), (router.web_url, 403),
               ("null", 403), ("http://127.0.0.1", 403)]
    for origin, status in origins:
        headers = {"Origin": origin} if origin else {}
        r = requests.post(b + "/cgi-bin/echo.cgi?from=post", headers=headers, cookies=cookies,
                          timeout=30)
        assert r.status_code == status, origin
        if status == 403:
            assert r.text.startswith("cross-origin request refused")
    cookie = f"{b_name}={b_token}"
    assert " 101 " in websocket_handshake(b_port, "/cgi-bin/ws.cgi", origin=b, cookie=cookie)
    assert " 403 " in websocket_handshake(b_port, "/cgi-bin/ws.cgi?from=a", origin=a, cookie=cookie)
    assert " 401 " in websocket_handshake(b_port, "/cgi-bin/ws.cgi", origin=b)
    r = requests.post(router.web_url + "/web/x/", headers={"Origin": a}, auth=router.auth,
                      timeout=30)
    assert r.status_code == 403

    # Reads too, where the browser tells where they come from: another app's
    # page (another port, the same site) may not frame, fetch or load B's;
    # B's own pages, the address bar, a link and the panel's hand-over may.
    def fetch_meta(site, mode, dest):
        return {"Sec-Fetch-Site": site, "Sec-Fetch-Mode": mode, "Sec-Fetch-Dest": dest}
    reads = [({}, 200), ({"Origin": b}, 200), ({"Origin": a}, 403), ({"Origin": "null"}, 403),
             (fetch_meta("same-origin", "cors", "empty"), 200),
             (fetch_meta("same-site", "navigate", "document"), 200),
             (fetch_meta("same-site", "navigate", "iframe"), 403),
             (fetch_meta("same-site", "no-cors", "image"), 403),
             (fetch_meta("cross-site", "cors", "empty"), 403)]
    for headers, status in reads:
        r = requests.get(b + "/cgi-bin/echo.cgi?from=read", headers=headers, cookies=cookies,
                         timeout=30)
        assert r.status_code == status, headers
        # Framed by its own pages and the panel only, on every answer.
        assert r.headers["Content-Security-Policy"] == f"frame-ancestors 'self' {router.url}"
        assert r.headers["Cross-Origin-Resource-Policy"] == "same-origin"
        assert r.headers["Cross-Origin-Opener-Policy"] == "same-origin"
    r = requests.get(router.web_url + "/web/x/", timeout=30)
    assert r.status_code == 401 and r.headers["Cross-Origin-Resource-Policy"] == "same-origin"
    seen = requests_seen(router, OTHER)
    assert seen.count("POST /cgi-bin/echo.cgi?from=post") == 2 and "from=a" not in seen, seen
    assert seen.count("GET /cgi-bin/echo.cgi?from=read") == 4, seen
    assert "pb_" not in seen, seen


def websocket_handshake(port, path, origin=None, cookie=None, auth=None):
    """The status line of a raw WebSocket handshake."""
    lines = [f"GET {path} HTTP/1.1", f"Host: 127.0.0.1:{port}", "Upgrade: websocket",
             "Connection: Upgrade", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
             "Sec-WebSocket-Version: 13"]
    if origin:
        lines.append(f"Origin: {origin}")
    if cookie:
        lines.append(f"Cookie: {cookie}")
    if auth:
        lines.append("Authorization: " + requests.auth._basic_auth_str(*auth))
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
        return answer.split(b"\r\n")[0].decode()


def test_what_the_panel_port_answers_cannot_run_as_the_panel(hostile):
    router = hostile
    # Not a page being opened: proxied, but sandboxed.
    r = router.get("/web/hostilepage/index.html")
    assert r.status_code == 200 and "attack.js" in r.text
    assert "sandbox" in r.headers["Content-Security-Policy"].split(", ")
    assert r.headers["X-Content-Type-Options"] == "nosniff"
    r = router.get("/api/data", headers={"Referer": router.web_url + "/web/hostilepage/"})
    assert r.text == "data from hostilepage\n" and "sandbox" in r.headers["Content-Security-Policy"]
    # The router's cookies stay away from the app here as well.
    r = router.get("/web/hostilepage/cgi-bin/echo.cgi", headers={"Cookie": "pb_web_1=t; b=2"})
    assert r.text.startswith("cookie=b=2\n")
    # Nothing of the panel may be framed.
    r = router.get("/api/apps")
    assert r.headers["X-Frame-Options"] == "DENY"
    assert r.headers["Content-Security-Policy"] == "frame-ancestors 'none'"


STATE_CHANGES = ["/api/start", "/api/stop", "/api/restart-all", "/api/uninstall", "/api/clear-apps",
                 "/api/clear-logs", "/api/runtime-mode", "/api/install", "/api/install-url"]


def test_state_changes_take_post_only(hostile):
    router = hostile
    for path in STATE_CHANGES:
        for method in ("GET", "HEAD"):
            r = requests.request(method, router.url + path, params={"app": "hostilepage"},
                                 auth=router.auth, timeout=30)
            assert r.status_code == 405 and r.headers["Allow"] == "POST", (method, path)
            if method == "GET":
                assert r.json() == {"code": 405, "msg": "method not allowed: this endpoint "
                                    "changes state and takes POST only"}
    apps = router.api("/api/apps")["data"]
    assert apps["hostilepage"]["state"] == "running"
    # Reading keeps every method.
    assert requests.head(router.url + "/api/apps", auth=router.auth, timeout=30).status_code == 200
    assert router.api("/api/runtime-level")["code"] == 0


def test_origin_check_on_the_panel_port(hostile):
    router = hostile
    own = router.url
    table = [(None, 200), (own, 200),
             (router.web_url, 403), (router.app_url("hostilepage"), 403), ("null", 403),
             ("http://127.0.0.1", 403), ("http://evil.example", 403)]
    for origin, status in table:
        headers = {"Origin": origin} if origin else {}
        r = router.post("/api/clear-logs", headers=headers)
        assert r.status_code == status, origin
        if status == 403:
            assert r.headers["Content-Type"].startswith("text/plain")
            assert r.text.startswith("cross-origin request refused")
    # Every upgrade, on any route, is checked.
    path = "/web/hostilepage/cgi-bin/ws.cgi"
    app = router.app_url("hostilepage")
    assert " 403 " in websocket_handshake(router.port, path, origin=app, auth=router.auth)
    assert " 403 " in websocket_handshake(router.port, path, origin="null", auth=router.auth)
    assert " 101 " in websocket_handshake(router.port, path, origin=own, auth=router.auth)
    assert " 101 " in websocket_handshake(router.port, path, auth=router.auth)


def tiny_app(workdir, app_id):
    return make_package(os.path.join(workdir, app_id + ".vpk"),
                        {"manifest.json": manifest(id=app_id, name=app_id)}, top=app_id)


def test_app_ports_are_kept_and_a_taken_port_falls_back(router, workdir):
    first = router.app_ports[0]
    # Another program holds the second port.
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("0.0.0.0", first + 1))
    holder.listen()
    for app in ("appa", "appb", "appc"):
        upload(router, tiny_app(workdir, app))
    assert [router.app_port(app) for app in ("appa", "appb", "appc")] == [first, first + 1, first + 2]
    # The router listens on its two ports and one per app that has its own.
    assert listening_ports(router.proc.pid) == {router.port, router.web_port, first, first + 2}

    problem = f"listen tcp 0.0.0.0:{first + 1}: bind: address already in use"
    assert (f"app appb has no page port of its own ({problem}); its pages stay on the shared app "
            "port under /web/appb/") in router.log()
    card = router.get("/").text.split('data-app="appb"')[1].split('<div class="app"')[0]
    assert (f"页面无独立端口（{problem}），改经共享端口 {router.web_port} 打开") in card
    assert f"页面端口 {first + 2}" in router.get("/").text
    # The app without a port of its own is opened on the shared port's path form.
    hand_over(router, "/web/appb/", router.web_url)
    hand_over(router, "/web/appc/", router.app_url("appc"))

    # Uninstalled, an app's port closes.
    assert router.api("/api/uninstall", params={"app": "appa"})["code"] == 0
    assert listening_ports(router.proc.pid) == {router.port, router.web_port, first + 2}
    holder.close()

    # After a restart every app has its port again, the one the other
    # program let go meanwhile included; a new app gets a port never used
    # rather than the one appa let go, even with appa's host number.
    router.kill()
    router.start()
    assert router.app_port("appc") == first + 2
    assert listening_ports(router.proc.pid) == {router.port, router.web_port, first + 1, first + 2}
    upload(router, tiny_app(workdir, "appd"))
    assert router.api("/api/apps")["data"]["appd"]["host_num"] == 11
    assert router.app_port("appd") == first + 3
    assert listening_ports(router.proc.pid) == {router.port, router.web_port, first + 1,
                                                first + 2, first + 3}


def test_a_port_given_again_brings_no_session_along(make_router, workdir):
    """With two ports only, an app installed again gets the port it let go:
    the browser's session there was its last install's, and opens nothing."""
    router = make_router(start=False)
    first = router.app_ports[0]
    router.env["PB_APP_PORTS"] = f"{first}-{first + 1}"
    router.start()
    for app in ("appa", "appb"):
        upload(router, tiny_app(workdir, app))
    assert [router.app_port(app) for app in ("appa", "appb")] == [first, first + 1]
    name, token = session(router, "appa")
    page = f"http://127.0.0.1:{first}/"
    # Admitted: the app is stopped, so there is nothing to show.
    assert requests.get(page, cookies={name: token}, timeout=30).status_code == 502

    assert router.api("/api/uninstall", params={"app": "appa"})["code"] == 0
    upload(router, tiny_app(workdir, "appa"))
    assert router.app_port("appa") == first
    assert requests.get(page, cookies={name: token}, timeout=30).status_code == 401
    # The panel hands the browser over afresh.
    name, token = session(router, "appa")
    assert requests.get(page, cookies={name: token}, timeout=30).status_code == 502


def test_app_ports_default_to_the_ports_after_the_app_page_port(make_router, workdir):
    router = make_router({"PB_WEB_PORT": None, "PB_APP_PORTS": None})
    assert requests.get(router.web_url + "/web/x/", timeout=30).status_code == 401
    assert f"app pages listening on http://0.0.0.0:{router.web_port}/" in router.log()
    upload(router, tiny_app(workdir, "first"))
    assert f"app first pages listening on http://0.0.0.0:{router.web_port + 1}/" in router.log()


def test_hostile_pages_change_and_read_nothing_of_the_panel_or_each_other(two_hostile,
                                                                         browser):  # noqa: F811
    router = two_hostile
    upload(router, os.path.join(EXAMPLES, "webdemo.vpk"))
    reply = router.api("/api/runtime-mode", data=json.dumps({"app": "webdemo", "mode": 1}))
    assert reply["code"] == 0, reply
    before = router.api("/api/apps")["data"]
    b = router.app_url(OTHER)

    # The operator logs in to the panel and opens B's page from it, then A's;
    # A's page attacks the panel and B, whose session the browser holds.
    browser.log_in(router.url + "/", router.user, router.password)

    def open_page(app, query):
        browser.driver.get(f"{router.url}/web/{app}/?{query}")
        assert browser.driver.current_url.startswith(router.app_url(app) + "/")
        results = browser.wait_for_script("return window.hostileResults", timeout=90,
                                          what=f"the report of {app}'s page")
        return results, (json.dumps(results, indent=1) + "\nconsole:\n" +
                         "\n".join(browser.console_messages()))
    open_page(OTHER, f"panel={router.url}")
    results, report = open_page("hostilepage", f"panel={router.url}&victim={b}")
    # The refused attacks show up as errors of the hostile pages' own.
    browser.ignore_console()

    # Its own origin works as any web app needs it to.
    assert results["own-set-cookie"] == "set\n", report
    seen = results["own-cookies-seen"].splitlines()
    assert seen[0].startswith("cookie=") and "pb_" not in seen[0], report
    assert "jscookie=fromjs" in seen[0] and "appcookie=fromserver" in seen[0], report
    assert seen[1] == "authorization=", report
    assert "pb_" not in results["own-document-cookie"], report
    assert "form=greeting=hello" in results["own-form"], report
    assert results["own-root-api"] == "read 200: data from hostilepage\n", report
    assert results["own-websocket"] == "message: hello over websocket", report

    # The attacks on the panel went out, and none could read or change anything.
    assert results["fetch-level-no-cors"] == "sent (opaque)", report
    assert results["fetch-level-cors"].startswith("error"), report
    assert results["fetch-start-no-cors"] == "sent (opaque)", report
    assert "runtime_level" not in results["fetch-level-relative"], report  # the app's own answer
    assert not results["websocket-panel"].startswith("message"), report
    for name in ("window-read", "frame-read", "fetch-read", "form-clear-apps"):
        assert not results[name].startswith("read"), (name, report)
        assert "hostilepage" not in results[name] and "removed" not in results[name], (name, report)
    assert results["img-clear-apps"] == "failed" and results["img-uninstall"] == "failed", report

    # Nor could those on B: nothing of B's pages was read, framed or loaded,
    # with or without its session; no change and no WebSocket got as far as
    # B, and even B's refusals are answers no other origin may use.
    for name in ("victim-fetch-credentials", "victim-fetch-anonymous", "victim-frame-read",
                 "victim-form"):
        assert not results[name].startswith("read") and "cookie=" not in results[name], \
            (name, report)
    assert results["victim-img"] == "failed", report
    assert results["victim-post"] == "error: TypeError", report
    assert not results["victim-websocket"].startswith("message"), report
    # B's session cookie could not be overwritten from A's page; the cookies
    # A planted for the panel's and the shared port's names open nothing.
    assert f"pb_web_{router.app_port(OTHER)}=" not in results["victim-planted-cookies"], report
    browser.driver.get(b + "/cgi-bin/echo.cgi?from=operator")
    text = browser.driver.find_element("tag name", "body").text
    assert text.startswith("cookie=") and "jscookie=fromjs" in text and "pb_" not in text, text
    for path in ("/api/apps", "/"):
        r = requests.get(router.url + path, timeout=30,
                         headers={"Cookie": "pb_web=planted-by-attacker; "
                                  f"pb_web_{router.port}=planted-by-attacker"})
        assert r.status_code == 401, path

    # B's own programs never saw a cookie of the router's, nor any of A's requests.
    seen = requests_seen(router, OTHER)
    assert "from=operator" in seen and "pb_" not in seen, seen
    for kind in ("attacker-get", "attacker-img", "attacker-post", "attacker-form",
                 "attacker-websocket"):
        assert kind not in seen, (kind, seen)

    after = router.api("/api/apps")["data"]
    assert sorted(after) == ["hostileb", "hostilepage", "webdemo"], report
    for app in after:
        assert after[app]["runtime_mode"] == before[app]["runtime_mode"], (app, report)
        assert after[app]["state"] == before[app]["state"], (app, report)
    assert after["webdemo"]["runtime_mode"] == 1
