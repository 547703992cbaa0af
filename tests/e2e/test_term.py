# SPDX-License-Identifier: Apache-2.0
"""pb-term alone: its HTTP answers and the terminal protocol over a real
WebSocket, with real commands on real PTYs."""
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

from helpers import BIN, free_port, wait_for


class Term:
    """One pb-term process serving COMMAND under /t."""

    def __init__(self, command, *options, env=None):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}/t"
        args = [os.path.join(BIN, "pb-term"), "--interface", "127.0.0.1", "--port", str(self.port),
                "--base-path", "/t/", *options, *command]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     env={**os.environ, **(env or {})})
        deadline = time.time() + 10
        while time.time() < deadline:
            assert self.proc.poll() is None, self.proc.stdout.read().decode()
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("pb-term did not start listening")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=30)

    def connect(self, headers=(), columns=80, rows=24, start=True):
        ws = websocket.create_connection(f"ws://127.0.0.1:{self.port}/t/ws", subprotocols=["tty"],
                                         header=list(headers), timeout=20)
        if start:
            ws.send(json.dumps({"AuthToken": "", "columns": columns, "rows": rows}))
        return ws


@pytest.fixture
def term():
    started = []

    def make(command, *options, env=None):
        t = Term(command, *options, env=env)
        started.append(t)
        return t

    yield make
    for t in started:
        t.stop()


def send(ws, kind, body=b""):
    ws.send(kind + body, opcode=websocket.ABNF.OPCODE_BINARY)


# Output, and output shown again to a browser that joins or fell behind.
OUTPUT = (b"0", b"4")


def read_until_closed(ws):
    """All output up to the server's close frame, and the close code."""
    out = b""
    while True:
        opcode, data = ws.recv_data(control_frame=True)
        if opcode == websocket.ABNF.OPCODE_CLOSE:
            return out, int.from_bytes(data[:2], "big") if len(data) >= 2 else None
        if opcode == websocket.ABNF.OPCODE_BINARY and data[:1] in OUTPUT:
            out += data[1:]


def read_until(ws, pattern):
    out = b""
    while not re.search(pattern, out):
        opcode, data = ws.recv_data()
        assert opcode == websocket.ABNF.OPCODE_BINARY, (opcode, data)
        if data[:1] in OUTPUT:
            out += data[1:]
    return out


def read_joining(ws):
    """What a browser gets on joining, up to its state: the replayed output
    (b"" for a new session) and the state."""
    replay = b""
    while True:
        opcode, data = ws.recv_data()
        if data[:1] == b"4":
            replay += data[1:]
        elif data[:1] == b"3":
            return replay, json.loads(data[1:])


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def wait_gone(pid, timeout=15):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if not os.path.exists(f"/proc/{pid}"):
            return True
        time.sleep(0.05)
    return False


def test_http_paths_and_auth_header(term):
    t = term(["cat"], "--auth-header", "X-Auth")
    h = {"X-Auth": "alice"}
    r = requests.get(t.base, headers=h, allow_redirects=False)
    assert (r.status_code, r.headers["Location"]) == (302, "/t/")
    page = requests.get(t.base + "/", headers=h)
    assert page.status_code == 200 and "text/html" in page.headers["Content-Type"]
    assert "default-src 'self'" in page.headers["Content-Security-Policy"]
    assets = re.findall(r'(?:src|href)="(assets/[^"]+)"', page.text)
    assert len(assets) == 8
    for asset in assets:
        a = requests.get(t.base + "/" + asset, headers=h)
        assert a.status_code == 200 and "immutable" in a.headers["Cache-Control"], asset
    icon = [a for a in assets if a.endswith(".svg")]
    assert len(icon) == 1 and f'rel="icon" type="image/svg+xml" href="{icon[0]}"' in page.text
    assert requests.get(t.base + "/" + icon[0], headers=h).headers["Content-Type"] == "image/svg+xml"
    assert requests.get(t.base + "/token", headers=h).text == '{"token": ""}'
    assert requests.get(t.base + "/nope", headers=h).status_code == 404
    assert requests.get(f"http://127.0.0.1:{t.port}/", headers=h).status_code == 404

    refused = requests.get(t.base + "/")
    assert refused.status_code == 407
    assert refused.headers["Proxy-Authenticate"] == 'Basic realm="ttyd"'
    with pytest.raises(websocket.WebSocketBadStatusException) as e:
        t.connect()
    assert e.value.status_code == 407


def test_a_token_is_the_only_way_in_and_the_commands_never_see_it(term):
    t = term(["sh", "-c", 'echo "user=[$TTYD_USER] token=[$PB_TERM_AUTH_TOKEN]"; cat'],
             "--auth-header", "X-Auth", env={"PB_TERM_AUTH_TOKEN": "tok-1"})
    for value in (None, "alice", "tok-", "tok-10", "TOK-1"):
        headers = {"X-Auth": value} if value is not None else {}
        assert requests.get(t.base + "/", headers=headers).status_code == 407, value
        with pytest.raises(websocket.WebSocketBadStatusException) as e:
            t.connect([f"{k}: {v}" for k, v in headers.items()])
        assert e.value.status_code == 407, value
    ws = t.connect(["X-Auth: tok-1"])
    assert b"user=[] token=[]" in read_until(ws, rb"token=\[[^\]]*\]")
    ws.close()
    assert b"tok-1" not in open(f"/proc/{t.proc.pid}/cmdline", "rb").read()


def test_input_echo_environment_and_resize(term):
    t = term(["sh", "-c", 'echo "user=$TTYD_USER term=$TERM"; stty size; cat'],
             "-H", "X-Auth", "--writable")
    ws = t.connect(headers=["X-Auth: bob"], columns=100, rows=30)
    opcode, title = ws.recv_data()
    assert title.startswith(b"1sh (")
    assert ws.recv_data()[1] == b"2{}"
    out = read_until(ws, rb"30 100")
    assert b"user=bob term=xterm-256color" in out
    send(ws, b"0", b"hello\n")
    read_until(ws, rb"hello\r\n(.|\n)*hello\r\n")  # the terminal's echo, then cat's copy
    send(ws, b"1", json.dumps({"columns": 120, "rows": 40}).encode())
    send(ws, b"0", b"\x04")  # end of input: cat exits
    out, code = read_until_closed(ws)
    assert code == 1000
    t2 = term(["sh", "-c", "read line; stty size"], "--writable")
    ws = t2.connect(columns=100, rows=30)
    send(ws, b"1", json.dumps({"columns": 120, "rows": 40}).encode())
    send(ws, b"0", b"go\n")
    out, code = read_until_closed(ws)
    assert b"40 120" in out and code == 1000


def test_read_only_without_writable(term):
    t = term(["sh", "-c", "echo ready; timeout 2 cat; echo end"])
    ws = t.connect()
    read_until(ws, rb"ready")
    send(ws, b"0", b"secret\n")
    out, code = read_until_closed(ws)
    assert b"secret" not in out and b"end" in out and code == 1000


@pytest.mark.parametrize("command, code", [(["true"], 1000), (["sh", "-c", "exit 3"], 1011),
                                           (["pb-no-such-program"], 1011)])
def test_close_code_follows_exit_status(term, command, code):
    ws = term(command).connect()
    assert read_until_closed(ws)[1] == code


def test_output_of_short_lived_command_delivered_whole(term):
    ws = term(["seq", "1", "100000"]).connect()
    out, code = read_until_closed(ws)
    assert code == 1000
    assert out.split(b"\r\n")[:-1] == [str(i).encode() for i in range(1, 100001)]


def test_a_paused_browser_holds_up_nobody(term, tmp_path):
    """The command and the other browsers go on; the paused one is brought
    up to date once it resumes."""
    os.mkfifo(tmp_path / "go")
    done = tmp_path / "done"
    t = term(["sh", "-c", f"cat {tmp_path}/go >/dev/null; seq 1 400000; touch {done}; "
              "exec sleep 1000"])
    paused = t.connect()
    read_joining(paused)
    send(paused, b"2")
    # Joining takes the server past the pause, which came first.
    other = t.connect()
    read_joining(other)
    with open(tmp_path / "go", "wb"):
        pass
    read_until(other, rb"\r\n400000\r\n")
    wait_for(done.exists, what="the command to finish")

    send(paused, b"3")
    # More was written than a browser's queue holds: nothing of it came
    # while paused, and the browser gets the ring, reset first, from a line
    # start.
    opcode, data = paused.recv_data()
    while data[:1] == b"3":
        opcode, data = paused.recv_data()
    assert data[:1] == b"4" and re.match(rb"\x1bc\d+\r\n", data[1:]), data[:40]
    assert data.endswith(b"\r\n400000\r\n")


def test_reconnect_replays_what_was_written_while_away(term, tmp_path):
    """A browser that comes back gets the same command, and what it wrote
    meanwhile byte for byte."""
    data = bytes(b for b in os.urandom(220 * 1024) if b != 0x1b)[:200 * 1024]
    (tmp_path / "data").write_bytes(data)
    os.mkfifo(tmp_path / "go")
    # Its queries to the terminal were the last browser's to answer, and are
    # not asked again.
    t = term(["sh", "-c", f"stty -opost -echo; echo ready $$; cat {tmp_path}/go >/dev/null; "
              "printf 'asked\\033[6n\\033[c\\n'; "
              f"cat {tmp_path}/data; touch {tmp_path}/done; exec sleep 1000"], "--writable")
    first = t.connect()
    assert read_joining(first) == (b"", {"role": "writer", "columns": 80, "rows": 24, "viewers": 1})
    pid = re.search(rb"ready (\d+)\n", read_until(first, rb"ready \d+\n")).group(1)
    first.close()
    with open(tmp_path / "go", "wb"):
        pass
    wait_for((tmp_path / "done").exists, what="the data to be written")

    again = t.connect(columns=100, rows=30)
    replay, state = read_joining(again)
    assert replay == b"\x1bcready " + pid + b"\nasked\n" + data
    assert state == {"role": "writer", "columns": 100, "rows": 30, "viewers": 1}
    assert os.path.exists(f"/proc/{int(pid)}")


def test_detached_output_drains_into_the_ring(term, tmp_path):
    """Ten sessions write while nobody watches, one of them 10 MB: none is
    held up, and pb-term keeps no more than the rings."""
    clients = [f"s{i}" for i in range(9)] + ["big"]
    for client in clients:
        os.mkfifo(tmp_path / f"{client}.go")
    t = term(["sh", "-c", f'd={tmp_path}; echo ready; cat "$d/$TTYD_USER.go" >/dev/null; '
              'case $TTYD_USER in big) n=10485760;; *) n=1048576;; esac; '
              'yes proofbed | head -c $n; touch "$d/$TTYD_USER.done"; exec sleep 1000'],
             "-H", "X-Auth")
    for client in clients:
        ws = t.connect(headers=[f"X-Auth: {client}"])
        read_until(ws, rb"ready")
        ws.close()
    before = rss_kib(t.proc.pid)
    for client in clients:
        with open(tmp_path / f"{client}.go", "wb"):
            pass
    wait_for(lambda: all((tmp_path / f"{c}.done").exists() for c in clients), timeout=60,
             what="every session to write its output")
    after = rss_kib(t.proc.pid)
    print(f"pb-term RSS with {len(clients)} detached sessions: {after} KiB (before their output: {before} KiB)")
    assert after - before < len(clients) * 256 + 1024, (before, after)

    ws = t.connect(headers=["X-Auth: big"])
    replay, _ = read_joining(ws)
    assert replay.startswith(b"\x1bcproofbed\r\n") and len(replay) <= 256 * 1024 + 2


def test_second_viewer_watches_and_cannot_type(term):
    t = term(["sh"], "--writable", "--max-clients", "3")
    a = t.connect()
    assert read_joining(a)[1]["role"] == "writer"
    b = t.connect(columns=50, rows=10)
    replay, state = read_joining(b)
    assert state == {"role": "viewer", "columns": 80, "rows": 24, "viewers": 2}
    assert read_joining(a)[1] == {"role": "writer", "columns": 80, "rows": 24, "viewers": 2}
    # Read in order with its close: by the time the close is answered, the
    # viewer's typing has been dropped.
    send(b, b"0", b"echo from-$((6*7))-b\n")
    send(b, b"1", json.dumps({"columns": 50, "rows": 10}).encode())
    b.close()
    c = t.connect()
    assert read_joining(c)[1]["role"] == "viewer"
    send(a, b"0", b"echo from-$((6*7))-a\n")
    for ws in (a, c):
        out = read_until(ws, rb"from-42-a\r\n")
        assert b"from-42-b" not in out
    # The writer leaves: the one watching longest types now.
    a.close()
    assert read_joining(c)[1] == {"role": "writer", "columns": 80, "rows": 24, "viewers": 1}
    send(c, b"0", b"echo from-$((6*7))-c\n")
    read_until(c, rb"from-42-c\r\n")


def test_detached_session_is_hung_up_after_the_timeout(term):
    t = term(["sh", "-c", "echo pid=$$; exec sleep 1000"], "--detach-timeout", "0.5")
    ws = t.connect()
    pid = int(re.search(rb"pid=(\d+)", read_until(ws, rb"pid=\d+\r\n")).group(1))
    ws.close()
    assert wait_gone(pid), "the detached command outlived the timeout"
    # A browser that comes later gets a new command.
    ws = t.connect()
    assert int(re.search(rb"pid=(\d+)", read_until(ws, rb"pid=\d+\r\n")).group(1)) != pid


def test_max_clients(term):
    t = term(["cat"], "--max-clients", "1")
    first = t.connect()
    read_until_preferences = first.recv_data()  # the title: the first terminal is open
    assert read_until_preferences[1].startswith(b"1")
    with pytest.raises(websocket.WebSocketBadStatusException) as e:
        t.connect()
    assert e.value.status_code == 503
    assert requests.get(t.base + "/").status_code == 200
    first.close()
    deadline = time.time() + 10
    while True:
        try:
            t.connect().close()
            break
        except websocket.WebSocketBadStatusException:
            assert time.time() < deadline, "the slot of a closed terminal is not given back"
            time.sleep(0.1)


@pytest.mark.parametrize("command", [
    'echo pid=$$; exec sleep 1000',
    # ignores the hang-up: killed after the grace period
    'trap "" HUP; echo pid=$$; sleep 1000 & while :; do sleep 1; done',
])
def test_no_process_left_after_client_goes(term, command):
    t = term(["sh", "-c", command], "--detach-timeout", "0")
    ws = t.connect()
    pid = int(re.search(rb"pid=(\d+)", read_until(ws, rb"pid=\d+\r\n")).group(1))
    ws.sock.close()  # no close frame: the browser vanished
    assert wait_gone(pid), "the command outlived its client"
    children = open(f"/proc/{t.proc.pid}/task/{t.proc.pid}/children").read().split()
    assert children == []


def test_terminate_hangs_up_commands(term):
    t = term(["sh", "-c", "echo pid=$$; exec sleep 1000"])
    ws = t.connect()
    pid = int(re.search(rb"pid=(\d+)", read_until(ws, rb"pid=\d+\r\n")).group(1))
    t.stop()
    assert t.proc.returncode == 0
    assert wait_gone(pid)


@pytest.mark.parametrize("arguments, message", [
    (["--bogus", "sh"], "unknown option --bogus"),
    (["--port"], "option --port needs a value"),
    (["--port", "1"], "no command given"),
])
def test_command_line_errors(arguments, message):
    r = subprocess.run([os.path.join(BIN, "pb-term"), *arguments], capture_output=True, text=True)
    assert r.returncode == 1 and message in r.stderr and "Usage:" in r.stderr
