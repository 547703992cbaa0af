# SPDX-License-Identifier: Apache-2.0
"""The operator always gets in: an app that stalls, a page that aborts its
requests by the thousand, and clients that trickle bodies with wrong
credentials cost the router neither threads nor the panel's places, and every
proxied exchange ends at its deadline.

The app is tests/e2e/programs/keepalive_app.c: /stall never answers,
/stall-body stops halfway through its answer, /upload never reads the body,
/open counts the connections it holds.
"""
import os
import socket
import struct
import threading

from helpers import browser_on_own_port, install_keepalive, wait_for

ABORTED_REQUESTS = 2000
AT_ONCE = 50


def threads(router):
    with open(f"/proc/{router.proc.pid}/status") as f:
        return int(next(line for line in f if line.startswith("Threads:")).split()[1])


def descriptors(router):
    return len(os.listdir(f"/proc/{router.proc.pid}/fd"))


def panel_answers(router):
    return router.get("/api/apps", timeout=10).status_code == 200


def started(router):
    """The keep-alive app running, a browser session on its own port."""
    assert router.api("/api/start", params={"app": "keepalive"}) == {"code": 0, "msg": "ok"}
    browser, own = browser_on_own_port(router, "keepalive")

    def hello():
        r = browser.get(own + "/hello", timeout=30)
        return r if r.status_code == 200 else None
    wait_for(hello, what="the app's server")
    cookie = "; ".join(f"{c.name}={c.value}" for c in browser.cookies)
    return browser, own, int(own.rsplit(":", 1)[1]), cookie


def request(port, path, cookie, extra=""):
    return (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nCookie: {cookie}\r\n{extra}\r\n"
            .encode())


def app_connections(browser, own):
    return int(browser.get(own + "/open", timeout=30).text)


def settled(router, level):
    """The router's threads and descriptors are back at LEVEL (or below)."""
    return threads(router) <= level[0] and descriptors(router) <= level[1]


def aborted_requests(port, cookie, count):
    """A page's fetch() + abort() COUNT times, as a browser does them: the
    request waits for the stalled app, then the connection goes, every
    other one with a reset."""
    waiting = []
    for i in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(request(port, "/stall", cookie))
        if i % 2:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        waiting.append(s)
    return waiting


def test_a_stalled_app_and_an_aborting_page_never_lock_the_operator_out(keepalive):
    router = keepalive
    browser, own, port, cookie = started(router)
    assert panel_answers(router)
    # The level once the router has served this kind of request at all.
    for s in aborted_requests(port, cookie, AT_ONCE):
        s.close()
    wait_for(lambda: app_connections(browser, own) <= 1, what="the app's connections to go")
    level = (threads(router), descriptors(router))
    most_threads, panel_ok, panel_asked = level[0], 0, 0
    for _ in range(ABORTED_REQUESTS // AT_ONCE):
        waiting = aborted_requests(port, cookie, AT_ONCE)
        most_threads = max(most_threads, threads(router))
        for s in waiting:
            s.close()
        panel_asked += 1
        panel_ok += panel_answers(router)
    # The exchanges ended with their clients: nothing stays with the router
    # or the app.
    wait_for(lambda: settled(router, level), timeout=30, what="threads and descriptors to settle")
    wait_for(lambda: app_connections(browser, own) <= 1, what="the app's connections to go")
    print(f"\nlock-out: {ABORTED_REQUESTS} aborted requests, {AT_ONCE} at once; panel answered "
          f"{panel_ok}/{panel_asked}; threads {level[0]} before, at most {most_threads} during, "
          f"{threads(router)} after; descriptors {level[1]} before, {descriptors(router)} after")
    assert panel_ok == panel_asked
    assert most_threads == level[0], "no thread per waiting request"


def read_all(s):
    got = b""
    try:
        while chunk := s.recv(65536):
            got += chunk
    except ConnectionResetError:
        pass
    return got


def test_an_app_that_stops_reading_or_stalls_mid_answer_ends_its_exchange(make_router, workdir):
    # Deadlines of a second, far below the sockets' patience here.
    router = install_keepalive(make_router({"PB_HTTP_BODY_TIMEOUT": "1",
                                            "PB_HTTP_ANSWER_TIMEOUT": "1"}), workdir)
    browser, own, port, cookie = started(router)

    # An upload the app never reads: once its socket is full nothing moves,
    # and the client is told the app did not answer in time.
    size = 256 << 20
    with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
        s.sendall(request(port, "/upload", cookie, f"Content-Length: {size}\r\n"))
        sender = threading.Thread(target=lambda: send_until_refused(s, size), daemon=True)
        sender.start()
        answer = read_all(s)
        sender.join()
    assert answer.startswith(b"HTTP/1.1 504 "), answer[:200]

    # An answer that stops halfway: the client sees the connection end
    # before the declared length, never an answer that looks complete.
    with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
        s.sendall(request(port, "/stall-body", cookie))
        got = read_all(s)
    head, _, body = got.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 ") and b"Content-Length: 1048576" in head
    assert 0 < len(body) < 1 << 20

    # Waiting for an answer that never comes ends the same way.
    with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
        s.sendall(request(port, "/stall", cookie))
        assert read_all(s).startswith(b"HTTP/1.1 504 ")
    # None of them keeps its connection to the app.
    wait_for(lambda: app_connections(browser, own) <= 1, what="the app's connections to go")


def send_until_refused(s, size):
    piece = b"u" * (1 << 16)
    try:
        for _ in range(size // len(piece)):
            s.sendall(piece)
    except OSError:
        pass


def test_slow_unauthenticated_requests_hold_no_worker(router):
    level = threads(router)
    most, refused = level, 0
    for _ in range(10):
        held = []
        for _ in range(100):
            s = socket.create_connection(("127.0.0.1", router.port), timeout=10)
            # No credentials and a large body, of which one byte comes.
            s.sendall(b"POST /api/install HTTP/1.1\r\nHost: t\r\n"
                      b"Content-Length: 262144\r\n\r\nx")
            held.append(s)
        most = max(most, threads(router))
        for s in held:
            answer = s.recv(4096)
            refused += answer.startswith(b"HTTP/1.1 401 ")
            s.close()
        assert panel_answers(router)
    print(f"\nslow unauthenticated: {refused}/1000 refused at once; threads {level} before, "
          f"at most {most} during")
    assert refused == 1000
    assert most == level
