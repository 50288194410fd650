"""A fake of the plug-in's server on a loopback port, which answers and misbehaves as told."""

import select
import socket
import threading
import time

from velmorine_test.ports import free_port
from velmorine_test.wire import accept_value, close_frame

ANSWERS = {
    "400": b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
    "403": b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
}

# However a script waits for its client, it lets go after this long: tests stay bounded.
LONGEST_WAIT = 60.0


def answer(kind, key):
    if kind == "101":
        return (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                b"Sec-WebSocket-Accept: " + accept_value(key) + b"\r\n\r\n")
    if kind == "wrong-accept":
        return b"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + accept_value(b"other") + b"\r\n\r\n"
    return ANSWERS[kind]


def client_gone(conn):
    """Whether the client has closed its side (its request may still be unread before that)."""
    if not select.select([conn], [], [], 0)[0]:
        return False
    try:
        return conn.recv(1, socket.MSG_PEEK) == b""
    except OSError:
        return True


def wait_until_gone(conn, timeout):
    """Reads and drops what the client sends until it leaves, or for timeout seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        conn.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            if not conn.recv(4096):
                return
        except socket.timeout:
            return
        except OSError:
            return


class FakeServer:
    """Accepts connections on a loopback port (a free one unless given) and runs a script on each,
    one connection at a time as the plug-in serves one app at a time: the connections that come
    meanwhile wait unanswered in the kernel's queue, and those whose client has left by the time
    they are taken are dropped without using a script, as the plug-in drops them.

    A script is a list of steps:
      ('answer', kind)      the upgrade answer: '101', 'wrong-accept', '400' or '403'
      ('send', bytes)       any bytes: frames (wire.binary_frame), or part of one to stop mid-frame
      ('sleep', s)          nothing for s seconds: before 'answer', an answer that comes late
      ('close-frame',)      a close frame without a status code, or ('close-frame', code, reason);
                            then, as a peer does, waits for the client to answer it or leave
      ('hold',)             serves on until the client leaves (another app connected meanwhile)
      ('close',)            closes the connection at once, wherever the script is
    A script without an 'answer' step never answers the upgrade request."""

    def __init__(self, *scripts, port=None):
        self.port = port or free_port()
        self.scripts = list(scripts)
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", self.port))
        self.sock.listen(4)
        self.sock.settimeout(15)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        scripts = iter(self.scripts)
        script = next(scripts, None)
        while script is not None:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(10)
                request = b""
                while b"\r\n\r\n" not in request:
                    try:
                        chunk = conn.recv(4096)
                    except OSError:
                        break
                    if not chunk:
                        break
                    request += chunk
                if client_gone(conn):
                    continue
                key = b""
                for line in request.split(b"\r\n"):
                    if line.lower().startswith(b"sec-websocket-key:"):
                        key = line.split(b":", 1)[1].strip()
                self.run(conn, script, key)
            script = next(scripts, None)

    def run(self, conn, script, key):
        for step in script:
            try:
                if step[0] == "answer":
                    conn.sendall(answer(step[1], key))
                elif step[0] == "send":
                    conn.sendall(step[1])
                elif step[0] == "sleep":
                    time.sleep(step[1])
                elif step[0] == "close-frame":
                    conn.sendall(close_frame(*step[1:]))
                    wait_until_gone(conn, 5.0)
                    return
                elif step[0] == "hold":
                    wait_until_gone(conn, LONGEST_WAIT)
                    return
                elif step[0] == "close":
                    return
            except OSError:
                return

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
