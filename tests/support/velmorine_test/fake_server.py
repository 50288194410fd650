"""A fake of the plug-in's server on a loopback port, which answers and misbehaves as told."""

import socket
import threading
import time

from velmorine_test.ports import free_port
from velmorine_test.wire import accept_value

ANSWERS = {
    "400": b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
    "403": b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
}


def answer(kind, key):
    if kind == "101":
        return (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                b"Sec-WebSocket-Accept: " + accept_value(key) + b"\r\n\r\n")
    if kind == "wrong-accept":
        return b"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + accept_value(b"other") + b"\r\n\r\n"
    return ANSWERS[kind]


class FakeServer:
    """Accepts connections on a loopback port (a free one unless given) and runs a script on each:
    a list of ('answer', kind) / ('send', bytes) / ('sleep', s) / ('close',) steps. A script that
    has no 'answer' step never answers the upgrade request."""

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
        for script in self.scripts:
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
                key = b""
                for line in request.split(b"\r\n"):
                    if line.lower().startswith(b"sec-websocket-key:"):
                        key = line.split(b":", 1)[1].strip()
                for step in script:
                    try:
                        if step[0] == "answer":
                            conn.sendall(answer(step[1], key))
                        elif step[0] == "send":
                            conn.sendall(step[1])
                        elif step[0] == "sleep":
                            time.sleep(step[1])
                        elif step[0] == "close":
                            break
                    except OSError:
                        break

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
