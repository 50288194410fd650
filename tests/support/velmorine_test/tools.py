"""velmorine-listen and velmorine-host as the tests run them (VELMORINE_LISTEN and VELMORINE_HOST
name the built programs), what they print, and the frames of the host's built-in ramp."""

import os
import struct
import subprocess
import tempfile

LISTEN = os.environ.get("VELMORINE_LISTEN", "")
HOST = os.environ.get("VELMORINE_HOST", "")

LISTENING = "Velmorine Link: Waiting for Velmorine"
CONNECTED = "Velmorine Link: Connected to Velmorine"


def run_listen(*args, timeout=60, cwd=None):
    return subprocess.run([LISTEN, *map(str, args)], capture_output=True, text=True, timeout=timeout, cwd=cwd)


def run_host(*args, timeout=60, cwd=None, env=None):
    return subprocess.run([HOST, *map(str, args)], capture_output=True, text=True, timeout=timeout, cwd=cwd, env=env)


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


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


def workdir():
    return tempfile.TemporaryDirectory(prefix="velmorine-tools-")
