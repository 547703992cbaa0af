#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Holds COUNT connections to HOST:PORT that each sent half a request line
and nothing more, spread over source addresses 127.0.0.2, 127.0.0.3, ... (PER
each), and opens a new one whenever the server closes one. Prints "held N"
once all are open, then runs until SECONDS have passed or it is killed.
usage: idle-clients.py HOST PORT COUNT PER SECONDS"""
import resource
import selectors
import socket
import sys
import time

host, port, count, per, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
resource.setrlimit(resource.RLIMIT_NOFILE, (count + 256, count + 256))
sel = selectors.DefaultSelector()
reopened = 0


def open_one(slot):
    s = socket.socket()
    s.bind((f"127.0.0.{2 + slot // per}", 0))
    s.connect((host, port))
    s.sendall(b"GET /api/sys")
    sel.register(s, selectors.EVENT_READ, slot)


for slot in range(count):
    open_one(slot)
print(f"held {count}", flush=True)
end = time.monotonic() + seconds
while time.monotonic() < end:
    for key, _ in sel.select(timeout=1):
        slot = key.data
        sel.unregister(key.fileobj)
        key.fileobj.close()
        reopened += 1
        try:
            open_one(slot)
        except OSError:
            pass
print(f"reopened {reopened}", flush=True)
