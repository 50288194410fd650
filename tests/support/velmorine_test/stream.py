"""The plug-in's stream as the app receives it: the feed host (velmorine-host playing a ramp into the
built plug-in), python3-websockets as the client, and the checks of what arrives."""

import asyncio
import os
import signal
import socket
import struct
import subprocess
import tempfile
import time

import websockets

from velmorine_test.ports import listening_sockets, sockets_of
from velmorine_test.processes import LineReader, stderr_tail
from velmorine_test.wav import data_bytes
from velmorine_test.wire import FRAME_BYTES, PORT, URI, packet_frames, read_packet

READY_TIMEOUT = 60.0   # loading the bundle on a busy machine can be slow
PORT_WAIT = 90.0       # other test programs load the plug-in too, and hold the port meanwhile
EXIT_TIMEOUT = 30.0
CONNECT_FOR = 5.0      # retry a refused or dropped connection for this long
RECEIVE_FOR = 20.0     # bound on collecting the wanted frames
MIN_SECONDS = 0.5      # of audio a check must have received to mean anything


class FeedHost:
    """Runs velmorine-host: the built plug-in, fed a ramp (every sample distinct) at real-time pace.

    Use it as a context manager; the process is killed on the way out whatever happened. seconds is
    only a bound: stop() ends the feed (the host treats SIGTERM as the end of its run) and returns
    the fed frames.
    """

    def __init__(self, *args, seconds=300.0):
        self.path = os.environ.get("VELMORINE_HOST")
        if not self.path:
            raise RuntimeError("VELMORINE_HOST must name the velmorine-host program")
        self.tmp = tempfile.TemporaryDirectory(prefix="velmorine-feed-")
        self.fed_path = os.path.join(self.tmp.name, "fed.wav")
        self.stderr_path = os.path.join(self.tmp.name, "stderr.txt")
        self.command = [self.path, "--signal", "ramp", "--seconds", str(seconds), "--record-input", self.fed_path, *args]
        self.process = None
        self.reader = None

    def __enter__(self):
        with open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                            stderr=err, start_new_session=True)
        self.reader = LineReader(self.process.stdout)
        return self

    def __exit__(self, *exc):
        self.kill()
        if self.process is not None:
            self.reader.join(EXIT_TIMEOUT)
            self.process.stdout.close()
        self.tmp.cleanup()
        return False

    def wait_ready(self):
        try:
            line = self.reader.wait_for(lambda line: line.strip().startswith("Playing "), time.monotonic() + READY_TIMEOUT)
        except TimeoutError:
            raise AssertionError("the host did not start playing within %.0f s%s"
                                 % (READY_TIMEOUT, self.diagnostics())) from None
        if line is None:
            raise AssertionError("the feed host ended before it was ready (exit %s)%s"
                                 % (self.process.wait(EXIT_TIMEOUT), self.diagnostics()))
        self._wait_for_port()

    def _wait_for_port(self):
        # A client must reach this host's plug-in, not another program's that holds the port: the
        # plug-in retries its bind every second, so wait until the listening socket is ours.
        deadline = time.monotonic() + PORT_WAIT
        while not (listening_sockets(PORT) & sockets_of(self.process.pid)):
            if self.process.poll() is not None:
                raise AssertionError("the feed host ended before it listened%s" % self.diagnostics())
            if time.monotonic() > deadline:
                holder = "another process" if listening_sockets(PORT) else "nobody"
                raise AssertionError("after %.0f s, %s listens on port %d instead of the feed host's plug-in"
                                     % (PORT_WAIT, holder, PORT))
            time.sleep(0.2)

    def stop(self):
        """Ends the feed, checks a clean exit and returns every fed frame as raw bytes."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(EXIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise AssertionError("the feed host did not exit within %.0f s%s" % (EXIT_TIMEOUT, self.diagnostics()))
        if code != 0:
            raise AssertionError("the feed host exited with %s%s" % (code, self.diagnostics()))
        with open(self.fed_path, "rb") as f:
            return data_bytes(f.read(), "the host's record of what it fed")

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.process.wait(EXIT_TIMEOUT)

    def diagnostics(self):
        return stderr_tail(self.stderr_path, "feed host stderr")


def check_stream(test, messages, fed, rate, playing, mono=False):
    """Checks every packet's header, and that their frames are one long contiguous run of the fed ones."""
    test.assertTrue(messages, "no packet arrived")
    frames = bytearray()
    for index, message in enumerate(messages):
        try:
            got_rate, got_playing, payload = read_packet(message)
        except AssertionError as e:
            raise AssertionError("packet %d: %s" % (index, e)) from None
        test.assertEqual(got_rate, rate, "sample rate of packet %d" % index)
        test.assertEqual(got_playing, 1 if playing else 0, "playing byte of packet %d" % index)
        frames += payload

    if mono:
        odd = next((i for i in range(0, len(frames), FRAME_BYTES) if frames[i:i + 4] != frames[i + 4:i + 8]), None)
        test.assertIsNone(odd, "left differs from right in a mono stream")

    test.assertEqual(len(fed) % FRAME_BYTES, 0, "the fed file holds whole frames")
    offset = locate_run(fed, bytes(frames))
    test.assertIsNotNone(offset, "the received frames are not a contiguous run of the fed frames: "
                         + describe_mismatch(fed, bytes(frames)))
    test.assertGreaterEqual(len(frames) // FRAME_BYTES, int(rate * MIN_SECONDS), "frames received")


def locate_run(fed, received):
    """The frame-aligned offset at which received occurs in fed, or None."""
    start = fed.find(received)
    while start >= 0 and start % FRAME_BYTES:
        start = fed.find(received, start + 1)
    return None if start < 0 else start


def describe_mismatch(fed, received):
    # Every fed frame is distinct, so the first received frame places the run in the fed stream.
    first = received[:FRAME_BYTES]
    start = locate_run(fed, first)
    if start is None:
        return "the first received frame %s was never fed" % first.hex()
    for i in range(0, len(received), FRAME_BYTES):
        want = fed[start + i:start + i + FRAME_BYTES]
        got = received[i:i + FRAME_BYTES]
        if want != got:
            return ("frames agree from fed frame %d for %d frames, then %s arrived where %s was fed"
                    % (start // FRAME_BYTES, i // FRAME_BYTES, got.hex(), want.hex() or "nothing"))
    return "no difference found"


async def connect(retry_for=CONNECT_FOR, reset_on_close=False):
    """A python3-websockets connection to the plug-in, retried while nobody listens yet.

    reset_on_close: the socket resets the connection when closed (SO_LINGER 0), so that ending it
    leaves no TIME_WAIT on the server's port; abort() ends it that way.
    """
    deadline = time.monotonic() + retry_for
    while True:
        try:
            ws = await websockets.connect(URI, open_timeout=10, close_timeout=5, ping_interval=None,
                                          compression=None, max_size=None)
            break
        except (OSError, asyncio.TimeoutError, websockets.exceptions.InvalidHandshake):
            if time.monotonic() > deadline:
                raise
            await asyncio.sleep(0.05)
    if reset_on_close:
        ws.transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    return ws


def abort(ws):
    ws.transport.abort()


async def receive(ws, wanted_frames):
    """Messages until wanted_frames frames arrived, or RECEIVE_FOR passed."""
    messages, frames = [], 0
    deadline = time.monotonic() + RECEIVE_FOR
    while frames < wanted_frames and time.monotonic() < deadline:
        try:
            message = await asyncio.wait_for(ws.recv(), deadline - time.monotonic())
        except asyncio.TimeoutError:
            break
        messages.append(message)
        frames += packet_frames(message)
    return messages


async def _receive_frames(wanted):
    ws = await connect()
    try:
        return await receive(ws, wanted)
    finally:
        await ws.close()


def receive_frames(wanted):
    """Connects, collects messages until `wanted` frames arrived (or RECEIVE_FOR passed), closes."""
    return asyncio.run(_receive_frames(wanted))
