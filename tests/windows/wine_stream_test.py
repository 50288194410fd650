"""The Windows module's link server on Windows sockets, reached from Linux.

The Windows host program (velmorine_win_host.exe feed) runs under Wine and keeps one or two
components processing a known signal; Wine's Winsock listens on the Linux loopback, so Debian's
python3-websockets connects to 127.0.0.1:47800 as the app would, and what arrives is checked bit for
bit against what the host fed (the packet checks are the ones the Linux stream tests use).

Run through tests/windows/with-wine, with Debian's /usr/bin/python3, VELMORINE_WINE,
VELMORINE_WIN_HOST and VELMORINE_WIN_MODULE set. One argument picks the case class.
"""

import asyncio
import struct
import time
import unittest

import websockets

from velmorine_test import stream
from velmorine_test.stream import abort, check_stream, locate_run, receive
from velmorine_test.wine import CONNECT_FOR, LINE_TIMEOUT, READY_TIMEOUT, WANTED_SECONDS, WineFeedHost, wait_until_port_free
from velmorine_test.wire import FRAME_BYTES, read_packet

TAKEOVER_BOUND = 5.0    # the design retries the bind every second; this bound is generous

# The right channel is the left times this, per instance (HostSupport.h, rightSample).
INSTANCE_RATIO = {0: -0.25, 1: -0.125}


async def connect(retry_for):
    """A connection whose end leaves no TIME_WAIT on the server's port (see wait_until_port_free)."""
    return await stream.connect(retry_for, reset_on_close=True)


def sender_of(messages):
    """Which instance's signal the first frame is, from the ratio of its right to its left sample."""
    _, _, payload = read_packet(messages[0])
    left, right = struct.unpack_from("<ff", payload)
    return next((k for k, ratio in INSTANCE_RATIO.items() if right == ratio * left), None)


class WindowsStream(unittest.TestCase):
    """A client gets exactly the audio processed after its handshake, in well-formed packets."""

    CASES = [
        # name, host options, rate, playing, mono
        ("stereo 48 kHz playing", [], 48000, True, False),
        ("mono 44.1 kHz stopped", ["--mono", "--stopped"], 44100, False, True),
    ]

    def test_client_receives_the_processed_signal_from_its_handshake_on(self):
        for name, options, rate, playing, mono in self.CASES:
            with self.subTest(name):
                wait_until_port_free()
                with WineFeedHost(*options, "--rate", str(rate)) as host:
                    host.expect_line("ready", READY_TIMEOUT)

                    # Let audio flow with nobody listening first: none of it may reach the client.
                    deadline = time.monotonic() + LINE_TIMEOUT
                    while host.fed_so_far()[0] < rate // 2 and time.monotonic() < deadline:
                        time.sleep(0.1)
                    before_handshake = host.fed_so_far()[0]

                    async def session():
                        ws = await connect(CONNECT_FOR)
                        try:
                            return await receive(ws, int(rate * WANTED_SECONDS))
                        finally:
                            abort(ws)

                    messages = asyncio.run(session())
                    fed = host.stop()[0]

                check_stream(self, messages, fed, rate, playing, mono)
                first = locate_run(fed, b"".join(read_packet(m)[2] for m in messages))
                self.assertGreaterEqual(first // FRAME_BYTES, before_handshake,
                                        "audio processed before the handshake was sent")


class WindowsTakeover(unittest.TestCase):
    """Two instances in one host: one holds the port, the other takes over once it is released."""

    RATE = 48000

    def test_second_instance_takes_over_when_the_first_is_released(self):
        wait_until_port_free()
        with WineFeedHost("--rate", str(self.RATE), instances=2) as host:
            host.expect_line("ready", READY_TIMEOUT)
            wanted = int(self.RATE * WANTED_SECONDS)

            async def scenario():
                # While both instances live, every connection reaches the same one: the other
                # cannot bind the port.
                first_sessions = []
                for _ in range(3):
                    ws = await connect(CONNECT_FOR)
                    first_sessions.append(await receive(ws, wanted))
                    if len(first_sessions) < 3:
                        abort(ws)

                self.assertTrue(all(first_sessions), "a connection received no packet")
                owners = {sender_of(messages) for messages in first_sessions}
                self.assertEqual(len(owners), 1, "connections reached different instances: %s" % owners)
                owner = owners.pop()
                self.assertIsNotNone(owner, "the stream is neither instance's signal")

                # Releasing the owner ends its connection; the other instance then binds and serves.
                host.command_line("release %d" % owner)
                host.expect_line("released")
                released_at = time.monotonic()
                with self.assertRaises(websockets.exceptions.ConnectionClosed):
                    await asyncio.wait_for(receive(ws, 10 ** 9), LINE_TIMEOUT)
                abort(ws)

                ws = await connect(TAKEOVER_BOUND)
                takeover = time.monotonic() - released_at
                try:
                    after = await receive(ws, wanted)
                finally:
                    # The one orderly close of these tests: the WebSocket closing handshake.
                    await ws.close()
                print("the other instance served a client %.2f s after the release" % takeover)
                self.assertLess(takeover, TAKEOVER_BOUND)
                return owner, first_sessions, after

            owner, first_sessions, after = asyncio.run(scenario())
            fed = host.stop()

        for index, messages in enumerate(first_sessions):
            with self.subTest("connection %d to instance %d" % (index, owner)):
                check_stream(self, messages, fed[owner], self.RATE, True)
        with self.subTest("connection to instance %d after the takeover" % (1 - owner)):
            check_stream(self, after, fed[1 - owner], self.RATE, True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
