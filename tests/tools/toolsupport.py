"""What the tools' tests share: the programs, small fake servers that misbehave on purpose, a
velmorine-host run in the background, and WAV files read and written independently of the tools'
own code. The wire numbers below are this file's own copy, so that they check the tools' bytes."""

import base64
import hashlib
import os
import queue
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

LISTEN = os.environ["VELMORINE_LISTEN"]
HOST = os.environ["VELMORINE_HOST"]
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
PORT = 47800

START_TIMEOUT = 60.0   # loading the bundle on a busy machine
EXIT_TIMEOUT = 30.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def packet(frames, rate=48000, playing=1, magic=b"VMLK", fmt=(2, 0), count=None, start=0.0, step=1e-4, left=None):
    """An audio packet: the left channel a ramp from start by step (or the values given), the right
    channel its negation."""
    values = [start + i * step for i in range(frames)] if left is None else [float(v) for v in left[:frames]]
    samples = []
    for v in values:
        samples += [v, -v]
    n = frames if count is None else count
    return magic + struct.pack("<IBBBBI", rate, fmt[0], fmt[1], playing, 0, n) + struct.pack(f"<{2 * frames}f", *samples)


def binary_frame(payload, opcode=2):
    n = len(payload)
    if n < 126:
        head = bytes([0x80 | opcode, n])
    elif n <= 65535:
        head = bytes([0x80 | opcode, 126]) + struct.pack(">H", n)
    else:
        head = bytes([0x80 | opcode, 127]) + struct.pack(">Q", n)
    return head + payload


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
                            accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
                            if step[1] == "wrong-accept":
                                accept = base64.b64encode(hashlib.sha1(b"other" + GUID).digest())
                            answers = {
                                "101": b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n",
                                "wrong-accept": b"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n",
                                "400": b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
                                "403": b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
                            }
                            conn.sendall(answers[step[1]])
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


def run_listen(*args, timeout=60, cwd=None):
    return subprocess.run([LISTEN, *map(str, args)], capture_output=True, text=True, timeout=timeout, cwd=cwd)


def run_host(*args, timeout=60, cwd=None, env=None):
    return subprocess.run([HOST, *map(str, args)], capture_output=True, text=True, timeout=timeout, cwd=cwd, env=env)


def read_wav(path):
    """(rate, frames as 8-byte strings, header facts) of a 32-bit float stereo WAV file."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE", path
    pos, rate, body, facts = 12, None, None, {"riff_size": struct.unpack_from("<I", data, 4)[0], "file_size": len(data)}
    while pos + 8 <= len(data):
        chunk, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        if chunk == b"fmt ":
            fmt, channels, rate = struct.unpack_from("<HHI", data, pos + 8)
            assert (fmt, channels) == (3, 2), path
            facts["fmt_size"] = size
        elif chunk == b"fact":
            facts["fact_frames"] = struct.unpack_from("<I", data, pos + 8)[0]
        elif chunk == b"data":
            body = data[pos + 8:pos + 8 + size]
            facts["data_size"] = size
        pos += 8 + size + (size & 1)
    return rate, [body[i:i + 8] for i in range(0, len(body) - len(body) % 8, 8)], facts


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def read_float_stereo(path):
    rate, frames, _ = read_wav(path)
    return rate, frames


def write_float_wav(path, rate, channels, samples):
    data = struct.pack(f"<{len(samples)}f", *samples)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 3, channels, rate, rate * 4 * channels, 4 * channels, 32))
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def ramp_frames(count, start=0):
    """The frames of velmorine-host --signal ramp, as the host makes them."""
    out = []
    for n in range(start, start + count):
        left = struct.unpack("<f", struct.pack("<f", ((n % 8000000) + 1) * (1.0 / 8388608.0)))[0]
        out.append(struct.pack("<ff", left, -0.5 * left))
    return out


def contiguous_start(fed_frames, got_frames, probe=32):
    """Where in fed_frames the recording starts, or None; the caller checks the rest."""
    for i, frame in enumerate(fed_frames):
        if frame == got_frames[0] and fed_frames[i:i + probe] == got_frames[:probe]:
            return i
    return None


class Background:
    """A tool run in the background, its output read line by line as it comes. Use it as a
    context manager: whatever happened, the process is gone on the way out."""

    def __init__(self, program, *args, cwd=None, env=None):
        self.command = [program, *map(str, args)]
        self.cwd, self.env = cwd, env
        self.lines = queue.Queue()
        self.seen = []

    def __enter__(self):
        self.process = subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, cwd=self.cwd, env=self.env, start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        return self

    def __exit__(self, *exc):
        self.kill()
        self.reader.join(EXIT_TIMEOUT)
        self.process.stdout.close()
        return False

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.decode(errors="replace").rstrip("\r\n"))
        self.lines.put(None)

    def wait_for(self, text, timeout=START_TIMEOUT):
        """Reads lines until one contains text; returns it. Fails when the program ends first."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no line with {text!r} within {timeout:.0f} s; output so far:\n" + "\n".join(self.seen))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                self.lines.put(None)
                raise AssertionError(f"{self.command[0]} ended (exit {self.process.wait(EXIT_TIMEOUT)}) before a line "
                                     f"with {text!r}; output:\n" + "\n".join(self.seen))
            self.seen.append(line)
            if text in line:
                return line

    def output(self):
        """Everything the program printed; call after it ended."""
        self.reader.join(EXIT_TIMEOUT)
        while True:
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                break
            if line is not None:
                self.seen.append(line)
        return "\n".join(self.seen)

    def signal(self, number):
        self.process.send_signal(number)

    def wait(self, timeout=EXIT_TIMEOUT):
        return self.process.wait(timeout)

    def kill(self):
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.process.wait(EXIT_TIMEOUT)


def port_is_free():
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", PORT))
            return True
        except OSError:
            return False


def wait_for_free_port(test, timeout=30.0):
    """Each case starts with no plug-in of an earlier one holding the port."""
    deadline = time.monotonic() + timeout
    while not port_is_free():
        test.assertLess(time.monotonic(), deadline, "port 47800 stays taken")
        time.sleep(0.2)


LISTENING = "Velmorine Link: Waiting for Velmorine"
CONNECTED = "Velmorine Link: Connected to Velmorine"


def workdir():
    return tempfile.TemporaryDirectory(prefix="velmorine-tools-")
