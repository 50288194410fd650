"""The wire numbers and byte builders of the tests.

They are written out here again on purpose, apart from source/server/WireFormat.h: the tests'
own copy, so that a wrong constant in the server or the listener shows up as a failure instead of
being agreed with."""

import base64
import hashlib
import struct

PORT = 47800
URI = "ws://127.0.0.1:%d" % PORT
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

MAGIC = b"VMLK"
HEADER_BYTES = 16
FRAME_BYTES = 8
MAX_FRAMES = 1024


def accept_value(key):
    """Sec-WebSocket-Accept for a Sec-WebSocket-Key, as bytes or text like the key."""
    text = isinstance(key, str)
    value = base64.b64encode(hashlib.sha1((key.encode() if text else key) + GUID).digest())
    return value.decode() if text else value


def packet(frames, rate=48000, playing=1, magic=MAGIC, fmt=(2, 0), count=None, start=0.0, step=1e-4, left=None):
    """An audio packet: the left channel a ramp from start by step (or the values given), the right
    channel its negation."""
    values = [start + i * step for i in range(frames)] if left is None else [float(v) for v in left[:frames]]
    samples = []
    for v in values:
        samples += [v, -v]
    n = frames if count is None else count
    return magic + struct.pack("<IBBBBI", rate, fmt[0], fmt[1], playing, 0, n) + struct.pack(f"<{2 * frames}f", *samples)


def binary_frame(payload, opcode=2):
    """A server's (unmasked) WebSocket frame."""
    n = len(payload)
    if n < 126:
        head = bytes([0x80 | opcode, n])
    elif n <= 65535:
        head = bytes([0x80 | opcode, 126]) + struct.pack(">H", n)
    else:
        head = bytes([0x80 | opcode, 127]) + struct.pack(">Q", n)
    return head + payload


def read_packet(message):
    """Splits one binary message into (sample rate, playing byte, frame bytes), checking its header.

    Raises AssertionError naming the first fault.
    """
    if not isinstance(message, (bytes, bytearray)):
        raise AssertionError("a text message arrived: %r" % (message[:80],))
    if len(message) < HEADER_BYTES:
        raise AssertionError("a message of %d bytes is shorter than the header" % len(message))
    head = message[:HEADER_BYTES]
    if head[0:4] != MAGIC:
        raise AssertionError("magic is %r" % bytes(head[0:4]))
    if head[8] != 2 or head[9] != 0 or head[11] != 0:
        raise AssertionError("format bytes are %d %d, byte 11 is %d" % (head[8], head[9], head[11]))
    if head[10] not in (0, 1):
        raise AssertionError("playing byte is %d" % head[10])
    frames = int.from_bytes(head[12:16], "little")
    if not 1 <= frames <= MAX_FRAMES:
        raise AssertionError("frame count is %d" % frames)
    if len(message) != HEADER_BYTES + FRAME_BYTES * frames:
        raise AssertionError("%d frames in a message of %d bytes" % (frames, len(message)))
    return int.from_bytes(head[4:8], "little"), head[10], bytes(message[HEADER_BYTES:])


def packet_frames(message):
    """The frame count a message's header states, without checking it (0 for anything else)."""
    if isinstance(message, (bytes, bytearray)) and len(message) >= HEADER_BYTES:
        return int.from_bytes(message[12:16], "little")
    return 0
