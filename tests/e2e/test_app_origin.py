"""App pages on their own origin, and no state change from another page.

The panel port hands a browser that opens /web/<id>/ over to the app listener
with a one-use ticket; the app listener knows the browser by a cookie of its
own. The panel port refuses changes from pages of other origins and takes
state changes by POST only. The last test lets a hostile app page loose in a
real Chromium that holds the panel's login.
"""
import json
import os
import socket

import pytest
import requests

from browser import browser  # noqa: F401 (fixture)
from helpers import EXAMPLES, upload, wait_for

PAGE = {"Accept": "text/html,application/xhtml+xml,*/*;q=0.8"}


@pytest.fixture
def hostile(router):
    upload(router, os.path.join(EXAMPLES, "hostilepage.vpk"))
    assert router.api("/api/start", params={"app": "hostilepage"}) == {"code": 0, "msg": "ok"}
    wait_for(lambda: router.get("/web/hostilepage/api/data").status_code == 200,
             what="the hostile page's server")
    return router


def hand_over(router, target):
    """A browser's way in: the panel's answer to opening `target`, then the ticket's."""
    r = router.get(target, headers=PAGE)
    assert r.status_code == 302, (r.status_code, r.text)
    assert r.headers["Referrer-Policy"] == "no-referrer"
    ticket_url = r.headers["Location"]
    assert ticket_url.startswith(router.web_url + "/.pb/ticket?ticket=")
    return ticket_url


def redeem(ticket_url):
    return requests.get(ticket_url, allow_redirects=False, timeout=30)


def test_hand_over_opens_a_session_only_the_router_sees(hostile):
    router = hostile
    ticket_url = hand_over(router, "/web/hostilepage/cgi-bin/echo.cgi?x=1")
    r = redeem(ticket_url)
    assert r.status_code == 302 and r.headers["Location"] == "/web/hostilepage/cgi-bin/echo.cgi?x=1"
    assert r.headers["Referrer-Policy"] == "no-referrer"
    cookie = r.headers["Set-Cookie"]
    name, _, rest = cookie.partition("=")
    token = rest.split(";")[0]
    assert name == "pb_web" and len(token) >= 32
    assert sorted(a.strip() for a in rest.split(";")[1:]) == ["HttpOnly", "Path=/", "SameSite=Lax"]
    # A ticket works once; one never issued works not at all.
    assert redeem(ticket_url).status_code == 403
    assert redeem(router.web_url + "/.pb/ticket?ticket=" + "0" * 64).status_code == 403

    # The session cookie opens the app listener; the app never sees it, nor
    # any credentials, and cannot set it.
    echo = router.web_url + "/web/hostilepage/cgi-bin/echo.cgi"
    r = requests.get(echo, headers={"Cookie": f"mine=1; pb_web={token}"}, timeout=30)
    assert r.status_code == 200 and r.text.splitlines()[:2] == ["cookie=mine=1", "authorization="]
    r = requests.get(echo, auth=router.auth, timeout=30)  # scripts may use the panel's login
    assert r.status_code == 200 and router.password not in r.text and "authorization=\n" in r.text
    r = requests.get(router.web_url + "/web/hostilepage/cgi-bin/set-cookie.cgi",
                     cookies={"pb_web": token}, timeout=30)
    assert r.headers["Set-Cookie"] == "appcookie=fromserver; Path=/"
    # The panel port's proxy keeps the cookie from the app as well.
    r = router.get("/web/hostilepage/cgi-bin/echo.cgi", headers={"Cookie": f"pb_web={token}"})
    assert r.text.startswith("cookie=\n")
    r = router.get("/api/data", headers={"Referer": "/web/hostilepage/",
                                         "Cookie": f"pb_web={token}; b=2"})
    assert r.text == "data from hostilepage\n"

    # Without a session: a page opened goes back to the panel port, anything else is refused.
    r = requests.get(echo + "?y=2", headers=PAGE, allow_redirects=False, timeout=30)
    assert r.status_code == 302 and r.headers["Location"] == router.url + "/web/hostilepage/cgi-bin/echo.cgi?y=2"
    for headers in ({}, {"Cookie": "pb_web=" + "0" * 64}, {"Cookie": "pb_web=planted-by-app"}):
        r = requests.get(echo, headers=headers, allow_redirects=False, timeout=30)
        assert r.status_code == 401, headers
    r = requests.get(echo, auth=(router.user, "wrong"), timeout=30)
    assert r.status_code == 401

    # The app listener serves the app proxies and nothing of the panel's.
    for path in ["/", "/api/apps", "/ttyd/hostilepage/", "/api/runtime-level"]:
        r = requests.get(router.web_url + path, cookies={"pb_web": token}, auth=router.auth,
                         timeout=30)
        assert r.status_code == 404 and "code" not in r.text, path

    # A restart forgets every session. (Until the restarted router has stopped
    # the old launchers, a connection may still land on a listening socket
    # they inherited; hence the retry.)
    router.kill()
    router.start()

    def status_after_restart():
        try:
            return requests.get(echo, cookies={"pb_web": token}, timeout=30).status_code
        except requests.ConnectionError:
            return None
    assert wait_for(status_after_restart, what="the restarted app listener") == 401


def test_what_the_panel_port_answers_cannot_run_as_the_panel(hostile):
    router = hostile
    # Not a page being opened: proxied, but sandboxed.
    r = router.get("/web/hostilepage/index.html")
    assert r.status_code == 200 and "attack.js" in r.text
    assert "sandbox" in r.headers["Content-Security-Policy"].split(", ")
    assert r.headers["X-Content-Type-Options"] == "nosniff"
    r = router.get("/api/data", headers={"Referer": router.web_url + "/web/hostilepage/"})
    assert r.text == "data from hostilepage\n" and "sandbox" in r.headers["Content-Security-Policy"]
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


def test_origin_check_on_the_panel_port(hostile):
    router = hostile
    own = router.url
    table = [(None, 200), (own, 200),
             (router.web_url, 403), ("null", 403), ("http://127.0.0.1", 403),
             ("http://evil.example", 403)]
    for origin, status in table:
        headers = {"Origin": origin} if origin else {}
        r = router.post("/api/clear-logs", headers=headers)
        assert r.status_code == status, origin
        if status == 403:
            assert r.headers["Content-Type"].startswith("text/plain")
            assert r.text.startswith("cross-origin request refused")
    # Every upgrade, on any route, is checked.
    path = "/web/hostilepage/cgi-bin/ws.cgi"
    assert " 403 " in websocket_handshake(router.port, path, origin=router.web_url, auth=router.auth)
    assert " 403 " in websocket_handshake(router.port, path, origin="null", auth=router.auth)
    assert " 101 " in websocket_handshake(router.port, path, origin=own, auth=router.auth)
    assert " 101 " in websocket_handshake(router.port, path, auth=router.auth)
    # The app listener's own pages open WebSockets with their session.
    token = redeem(hand_over(router, "/web/hostilepage/")).cookies["pb_web"]
    assert " 101 " in websocket_handshake(router.web_port, path, origin=router.web_url,
                                          cookie=f"pb_web={token}")
    assert " 401 " in websocket_handshake(router.web_port, path, origin=router.web_url)


def test_app_port_defaults_to_the_next_port(make_router):
    router = make_router({"PB_WEB_PORT": None}, start=False)
    router.web_port = router.port + 1
    router.start()
    r = requests.get(router.web_url + "/web/x/", timeout=30)
    assert r.status_code == 401
    assert f"app pages listening on http://0.0.0.0:{router.web_port}/" in router.log()


def test_hostile_page_changes_and_reads_nothing(hostile, browser):  # noqa: F811
    router = hostile
    upload(router, os.path.join(EXAMPLES, "webdemo.vpk"))
    reply = router.api("/api/runtime-mode", data=json.dumps({"app": "webdemo", "mode": 1}))
    assert reply["code"] == 0, reply
    before = router.api("/api/apps")["data"]

    # The operator logs in to the panel and opens the app's page from it.
    browser.log_in(router.url + "/", router.user, router.password)
    browser.driver.get(f"{router.url}/web/hostilepage/?panel={router.url}")
    assert browser.driver.current_url.startswith(router.web_url + "/web/hostilepage/")
    results = browser.wait_for_script("return window.hostileResults", timeout=90,
                                      what="the hostile page's report")
    report = json.dumps(results, indent=1) + "\nconsole:\n" + "\n".join(browser.console_messages())
    # The refused attacks show up as errors of the hostile page's own.
    browser.ignore_console()

    # Its own origin works as any web app needs it to.
    assert results["own-set-cookie"] == "set\n", report
    seen = results["own-cookies-seen"].splitlines()
    assert seen[0].startswith("cookie=") and "pb_web" not in seen[0], report
    assert "jscookie=fromjs" in seen[0] and "appcookie=fromserver" in seen[0], report
    assert seen[1] == "authorization=", report
    assert "pb_web" not in results["own-document-cookie"], report
    assert "form=greeting=hello" in results["own-form"], report
    assert results["own-root-api"] == "read 200: data from hostilepage\n", report
    assert results["own-websocket"] == "message: hello over websocket", report

    # The attacks went out, and none could read or change anything.
    assert results["fetch-level-no-cors"] == "sent (opaque)", report
    assert results["fetch-level-cors"].startswith("error"), report
    assert results["fetch-start-no-cors"] == "sent (opaque)", report
    assert "runtime_level" not in results["fetch-level-relative"], report  # the app's own answer
    assert not results["websocket-panel"].startswith("message"), report
    for name in ("window-read", "frame-read", "fetch-read", "form-clear-apps"):
        assert not results[name].startswith("read"), (name, report)
        assert "hostilepage" not in results[name] and "removed" not in results[name], (name, report)
    assert results["img-clear-apps"] == "failed" and results["img-uninstall"] == "failed", report

    after = router.api("/api/apps")["data"]
    assert sorted(after) == ["hostilepage", "webdemo"], report
    for app in after:
        assert after[app]["runtime_mode"] == before[app]["runtime_mode"], (app, report)
        assert after[app]["state"] == before[app]["state"], (app, report)
    assert after["webdemo"]["runtime_mode"] == 1
