#!/usr/bin/python3
"""velmorine-listen against small fake servers on free loopback ports, which misbehave on purpose:
its messages and exit codes with what follows from each, a close frame, an answer that comes late
and a connection cut mid-frame, --reconnect waiting for as long as it takes (while another app is
served too), Ctrl-C and SIGTERM, and what it leaves on disk when it is killed or its disk is full."""

import os
import signal
import struct
import subprocess
import time
import unittest

from velmorine_test.fake_server import FakeServer
from velmorine_test.ports import free_port
from velmorine_test.processes import Background
from velmorine_test.tools import LISTEN, file_bytes, run_listen, workdir
from velmorine_test.wav import read_float_stereo, read_wav
from velmorine_test.wire import binary_frame, packet

# No JACK server of anyone else's is found, and none is started: --play finds no device of its own.
NO_JACK = dict(os.environ, JACK_DEFAULT_SERVER=f"velmorine-none-{os.getpid()}", JACK_NO_START_SERVER="1")


STEP = 1e-7   # 20 s of frames stay below full scale


def paced_stream(seconds, frames_per_packet=480, rate=48000):
    """A script that streams one slow ramp, every sample distinct, at about real-time pace."""
    steps = [("answer", "101")]
    per_packet = frames_per_packet / rate
    for k in range(int(seconds / per_packet)):
        steps.append(("send", binary_frame(packet(frames_per_packet, rate=rate, start=k * frames_per_packet * STEP, step=STEP))))
        steps.append(("sleep", per_packet))
    return steps


def unpaced_stream(packets, frames_per_packet=480):
    """A script that answers and sends the same ramp as paced_stream, all at once."""
    return [("answer", "101")] + [("send", binary_frame(packet(frames_per_packet, start=k * frames_per_packet * STEP, step=STEP)))
                                  for k in range(packets)]


def script_frames(script):
    """The frames of the audio packets a script sends whole."""
    return sum(int.from_bytes(step[1][16:20], "little") for step in script if step[0] == "send" and step[1][:2] == b"\x82\x7e")


def expected_frames(count):
    """The frames paced_stream sends, in order, as 8-byte strings."""
    out = []
    for i in range(count):
        value = i * STEP
        out.append(struct.pack("<ff", value, -value))
    return out


def seconds_shown(line):
    """The seconds of audio in a status line: 'connected  48000 Hz  playing  2.1 s  ...'."""
    fields = line.split()
    return float(fields[fields.index("s") - 1]) if "s" in fields and line.startswith("connected") else -1.0


class Errors(unittest.TestCase):
    def test_nothing_listening(self):
        port = free_port()
        result = run_listen("--port", port)
        self.assertEqual(result.returncode, 2)
        self.assertIn(f"Nothing is listening on 127.0.0.1:{port}. Is Velmorine Link loaded in your DAW?", result.stderr)

    def test_handshake_refused_shows_the_status_line(self):
        cases = [("400", "HTTP/1.1 400 Bad Request"), ("403", "HTTP/1.1 403 Forbidden"),
                 ("wrong-accept", "wrong Sec-WebSocket-Accept")]
        for kind, shown in cases:
            with self.subTest(kind):
                with FakeServer([("answer", kind), ("sleep", 1)]) as server:
                    result = run_listen("--port", server.port)
                self.assertEqual(result.returncode, 3, result.stderr)
                self.assertIn("The port answered, but not as Velmorine Link would", result.stderr)
                self.assertIn(shown, result.stderr)

    def test_an_unanswered_handshake_is_explained_and_given_up(self):
        # A program that accepts and never answers: the plug-in does exactly this to a second app
        # while it serves the first. First the likely reason, then the end at the time limit.
        with FakeServer([("sleep", 20)]) as server:
            result = run_listen("--port", server.port, timeout=30)
        self.assertEqual(result.returncode, 7, result.stderr)
        note = result.stderr.find("serves one app at a time")
        end = result.stderr.find(f"No answer from 127.0.0.1:{server.port} within 3 s")
        self.assertGreaterEqual(note, 0, result.stderr)
        self.assertGreater(end, note, result.stderr)

    def test_connection_lost_mid_stream_says_when(self):
        with FakeServer([("answer", "101"), ("send", b"".join(binary_frame(packet(1024)) for _ in range(100))), ("close",)]) as server:
            result = run_listen("--port", server.port)
        self.assertEqual(result.returncode, 4, result.stderr)
        self.assertIn("Connection lost after 2.1 s of audio.", result.stderr)

    def test_broken_packets_are_reported(self):
        cases = [
            ("bad magic", packet(128, magic=b"XMLK"), "bad magic"),
            ("frame count against length", packet(128, count=127), "does not match the message length"),
            ("no frames", packet(0, count=0), "outside 1..1024"),
            ("too many frames", packet(1025), "outside 1..1024"),
            ("reserved byte", packet(128, fmt=(2, 1)), "bad constant header bytes"),
            ("short", b"VMLK\x80\xbb", "shorter than the 16-byte header"),
            ("text frame", None, "opcode 1"),
            ("masked frame", b"masked", "a frame header no server of the plug-in sends"),
        ]
        for name, payload, shown in cases:
            with self.subTest(name):
                if payload is None:
                    frame = binary_frame(b"hello", opcode=1)
                elif name == "masked frame":
                    frame = bytes([0x82, 0x80 | len(payload)]) + b"\0\0\0\0" + payload
                else:
                    frame = binary_frame(payload)
                with FakeServer([("answer", "101"), ("send", binary_frame(packet(128))), ("send", frame), ("sleep", 2)]) as server:
                    result = run_listen("--port", server.port)
                self.assertEqual(result.returncode, 5, result.stderr)
                if payload is not None and name != "masked frame":
                    self.assertIn("Broken packet #2", result.stderr)
                self.assertIn(shown, result.stderr)

    def test_a_rate_change_starts_a_new_file(self):
        script = [("answer", "101"), ("send", binary_frame(packet(1000, rate=48000))),
                  ("send", binary_frame(packet(500, rate=44100))), ("close",)]
        with workdir() as work, FakeServer(script) as server:
            # A file of an earlier run stands where the new rate's file would go: it is kept.
            with open(os.path.join(work, "take-44100Hz.wav"), "wb") as f:
                f.write(b"earlier")
            result = run_listen("--port", server.port, "--record", "take.wav", cwd=work)
            self.assertEqual(result.returncode, 4, result.stderr)
            self.assertEqual(len(read_float_stereo(os.path.join(work, "take.wav"))[1]), 1000)
            self.assertEqual(file_bytes(os.path.join(work, "take-44100Hz.wav")), b"earlier")
            rate, frames = read_float_stereo(os.path.join(work, "take-44100Hz-2.wav"))
            self.assertEqual((rate, len(frames)), (44100, 500))
            self.assertIn("recording continues in", result.stderr)


class Peers(unittest.TestCase):
    """What a real peer can do besides streaming: close with a close frame, answer late, cut the
    connection in the middle of a frame."""

    def test_a_close_frame_ends_the_run_as_a_lost_connection(self):
        # With or without a status code: the plug-in went away, not the run's end. What came is kept.
        for close in [(), (1000, b""), (1001, b"plug-in removed"), (1011, b"")]:
            with self.subTest(close=close), workdir() as work:
                script = unpaced_stream(10) + [("close-frame", *close)]
                with FakeServer(script) as server:
                    result = run_listen("--port", server.port, "--record", "take.wav", cwd=work)
                self.assertEqual(result.returncode, 4, result.stderr)
                self.assertIn("The plug-in closed the connection after 0.1 s of audio.", result.stderr)
                self.assertIn("received 4800 frames (0.10 s)", result.stdout)
                rate, frames = read_float_stereo(os.path.join(work, "take.wav"))
                self.assertEqual((rate, frames), (48000, expected_frames(4800)))

    def test_reconnect_waits_for_the_plugin_after_a_close_frame(self):
        # The plug-in closes and is gone for a while; --reconnect waits, and takes it when it comes.
        for close in [(), (1001, b"")]:
            with self.subTest(close=close), workdir() as work:
                port = free_port()
                script = paced_stream(0.3) + [("close-frame", *close)]
                first = FakeServer(script, port=port)
                with Background(LISTEN, "--port", port, "--reconnect", "--seconds", "0.8", "--record", "take.wav", cwd=work) as listener:
                    listener.wait_for("The plug-in closed the connection")
                    listener.wait_for("Reconnecting: waiting for Velmorine Link")
                    first.close()
                    time.sleep(2.0)
                    self.assertIsNone(listener.process.poll(), "it waits for the plug-in:\n" + listener.reader.text())
                    with FakeServer(paced_stream(1.0), port=port):
                        self.assertEqual(listener.wait(), 0, listener.output())
                    self.assertIn("received 38400 frames (0.80 s)", listener.output())
                before = script_frames(script)
                rate, frames = read_float_stereo(os.path.join(work, "take.wav"))
                self.assertEqual((rate, frames), (48000, expected_frames(before) + expected_frames(38400 - before)))

    def test_a_connection_cut_mid_frame_is_lost_not_broken(self):
        # Whole packets before the cut are kept; the part of one is not a broken packet but a
        # connection lost. Cut in the upgrade answer, it is an incomplete answer.
        frame = binary_frame(packet(480, start=4800 * STEP, step=STEP))
        cases = [("in a frame's first two bytes", frame[:1], 4), ("in its length", frame[:3], 4),
                 ("in its payload", frame[:100], 4), ("after its last byte but one", frame[:-1], 4)]
        for name, part, code in cases:
            with self.subTest(name), workdir() as work:
                with FakeServer(unpaced_stream(10) + [("send", part), ("close",)]) as server:
                    result = run_listen("--port", server.port, "--record", "take.wav", cwd=work)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn("Connection lost after 0.1 s of audio.", result.stderr)
                rate, frames = read_float_stereo(os.path.join(work, "take.wav"))
                self.assertEqual((rate, frames), (48000, expected_frames(4800)))
        with FakeServer([("send", b"HTTP/1.1 101 Switching Protocols\r\nUpgr"), ("close",)]) as server:
            result = run_listen("--port", server.port)
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertIn("an incomplete answer: HTTP/1.1 101 Switching Protocols", result.stderr)

    def test_an_answer_that_comes_late_is_taken(self):
        # Well within the handshake's time limit, however slowly it comes.
        with workdir() as work:
            with FakeServer([("sleep", 1.5)] + paced_stream(0.5)) as server:
                result = run_listen("--port", server.port, "--seconds", "0.2", "--record", "take.wav", cwd=work)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("Connected to Velmorine Link", result.stderr)
            self.assertEqual(read_float_stereo(os.path.join(work, "take.wav")), (48000, expected_frames(9600)))


class ExitCodes(unittest.TestCase):
    """The codes of --help not reached elsewhere, and what follows from each."""

    def test_a_port_that_answers_otherwise_is_not_waited_for(self):
        # Another program holds the port: --reconnect would wait for ever for nothing.
        with FakeServer([("answer", "403"), ("sleep", 1)], unpaced_stream(100)) as server:
            result = run_listen("--port", server.port, "--reconnect", "--seconds", "0.1")
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertIn("HTTP/1.1 403 Forbidden", result.stderr)
        self.assertNotIn("Waiting for Velmorine Link", result.stderr)

    def test_a_broken_packet_ends_even_with_reconnect_and_keeps_what_came(self):
        script = unpaced_stream(2) + [("send", binary_frame(packet(128, magic=b"XMLK"))), ("sleep", 1)]
        with workdir() as work, FakeServer(script, unpaced_stream(100)) as server:
            result = run_listen("--port", server.port, "--reconnect", "--seconds", "1", "--record", "take.wav", cwd=work)
            self.assertEqual(result.returncode, 5, result.stderr)
            self.assertIn("Broken packet #3", result.stderr)
            self.assertNotIn("Reconnecting", result.stderr)
            self.assertEqual(read_float_stereo(os.path.join(work, "take.wav")), (48000, expected_frames(960)))

    def test_no_audio_device_is_said_before_connecting(self):
        # Exit 8 comes before the connection and leaves no file: nothing was received.
        for device in ["ALSA: no such device", "JACK: no such server"]:
            with self.subTest(device), workdir() as work:
                result = subprocess.run([LISTEN, "--play", device, "--record", "take.wav", "--port", str(free_port())],
                                        capture_output=True, text=True, timeout=60, cwd=work, env=NO_JACK)
                self.assertEqual(result.returncode, 8, result.stderr)
                self.assertIn(f'cannot play: no audio output device "{device}"', result.stderr)
                self.assertNotIn("Nothing is listening", result.stderr)
                self.assertEqual(os.listdir(work), [])


class Reconnect(unittest.TestCase):
    def test_reconnects_as_the_app_would(self):
        one_second = [("answer", "101")] + [("send", binary_frame(packet(1000, start=k * 0.1))) for k in range(48)] + [("close",)]
        with workdir() as work, FakeServer(one_second, one_second) as server:
            result = run_listen("--port", server.port, "--reconnect", "--seconds", "1.5", "--record", "r.wav", cwd=work)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("Reconnecting", result.stderr)
            rate, frames = read_float_stereo(os.path.join(work, "r.wav"))
            self.assertEqual((rate, len(frames)), (48000, 72000))

    def test_waits_for_a_plugin_that_is_not_there_yet(self):
        port = free_port()
        with Background(LISTEN, "--port", port, "--reconnect", "--seconds", "0.5") as listener:
            listener.wait_for("Waiting for Velmorine Link")
            self.assertIsNone(listener.process.poll(), "it waits instead of giving up")
            with FakeServer(paced_stream(1.0), port=port) as server:
                self.assertEqual(listener.wait(), 0, listener.output())
            self.assertIn("received 24000 frames (0.50 s)", listener.output())

    def test_waits_through_a_long_absence(self):
        # Gone for longer than any retry period of the old listener: it must still be waiting, and
        # take the stream again when a plug-in comes back on the port.
        port = free_port()
        first = FakeServer(paced_stream(0.3), port=port)
        with Background(LISTEN, "--port", port, "--reconnect", "--seconds", "0.8") as listener:
            listener.wait_for("Connected to Velmorine Link")
            listener.wait_for("Connection lost after")
            first.close()
            listener.wait_for("Reconnecting: waiting for Velmorine Link")
            time.sleep(3.0)
            self.assertIsNone(listener.process.poll(), "it waits for as long as it takes:\n" + listener.reader.text())
            with FakeServer(paced_stream(1.0), port=port) as second:
                self.assertEqual(listener.wait(), 0, listener.output())
            self.assertIn("received 38400 frames (0.80 s)", listener.output())

    def test_waits_while_another_app_is_served(self):
        # The plug-in serves one app at a time, and leaves a second unanswered until the first has
        # gone. With --reconnect the second waits well past every time limit of its own, however
        # long that takes, then takes the stream. The first app here is another listener. The stream
        # twice: the first copy may meet a connection given up at the moment it was taken.
        with workdir() as work, FakeServer([("answer", "101"), ("hold",)], paced_stream(1.0), paced_stream(1.0)) as server:
            with Background(LISTEN, "--port", server.port) as other:
                other.wait_for("Connected to Velmorine Link")
                with Background(LISTEN, "--port", server.port, "--reconnect", "--seconds", "0.5", "--record", "take.wav",
                                cwd=work) as listener:
                    listener.wait_for("No answer yet")
                    listener.wait_for("Waiting for Velmorine Link")
                    time.sleep(10.0)
                    self.assertIsNone(listener.process.poll(), "it waits for as long as it takes:\n" + listener.reader.text())
                    other.signal(signal.SIGTERM)
                    self.assertEqual(other.wait(), 0, other.output())
                    self.assertEqual(listener.wait(), 0, listener.output())
                    output = listener.output()
            self.assertNotIn("No answer from", output)
            self.assertIn("Connected to Velmorine Link", output)
            self.assertIn("received 24000 frames (0.50 s)", output)
            self.assertEqual(read_float_stereo(os.path.join(work, "take.wav")), (48000, expected_frames(24000)))

    def test_no_status_line_while_a_reconnection_waits_for_its_answer(self):
        # The plug-in serves one app at a time: a listener that comes back while another app holds
        # it waits unanswered, and must not go on showing the old stream as connected meanwhile.
        unanswered = [("sleep", 3.0), ("close",)]
        with FakeServer(paced_stream(0.5) + [("close",)], unanswered) as server, \
                Background(LISTEN, "--port", server.port, "--reconnect", "--seconds", "5") as listener:
            listener.wait_for("Connection lost after")
            listener.wait_for("Reconnecting: waiting for Velmorine Link")
            time.sleep(4.0)
            listener.kill()
            output = listener.output()
        after = output.split("Reconnecting: waiting for Velmorine Link", 1)[1]
        self.assertNotIn("connected  ", after, output)
        # While the stream came, the status line was there.
        self.assertIn("connected  48000 Hz  playing", output)


class Signals(unittest.TestCase):
    def test_ctrl_c_before_the_answer_is_no_connection(self):
        # The plug-in serving another app leaves a second one unanswered: stopped then, the
        # listener never reached it and must not say it did, nor show a stream's status line.
        with FakeServer([("sleep", 10)]) as server, workdir() as work:
            with Background(LISTEN, "--port", server.port, "--record", "take.wav", cwd=work) as listener:
                listener.wait_for("No answer yet")
                listener.signal(signal.SIGINT)
                self.assertEqual(listener.wait(), 0, listener.output())
                output = listener.output()
            self.assertNotIn("Connected to Velmorine Link", output)
            self.assertNotIn("connected  ", output)
            self.assertEqual(os.listdir(work), [], "nothing was recorded, so no file is left")

    def test_ctrl_c_and_sigterm_finish_the_recording_and_exit_0(self):
        for number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal.Signals(number).name), workdir() as work:
                with FakeServer(paced_stream(20.0)) as server:
                    with Background(LISTEN, "--port", server.port, "--record", "take.wav", cwd=work) as listener:
                        line = listener.wait_for("connected  48000 Hz")
                        while seconds_shown(line) < 0.5:
                            line = listener.wait_for("connected  48000 Hz")
                        listener.signal(number)
                        self.assertEqual(listener.wait(), 0, listener.output())
                        output = listener.output()
                self.assertNotIn("Connection lost", output)
                summary = [l for l in output.splitlines() if l.startswith("received ")]
                self.assertEqual(len(summary), 1, output)
                received = int(summary[0].split()[1])
                rate, frames, facts = read_wav(os.path.join(work, "take.wav"))
                self.assertEqual(len(frames), received)
                self.assertEqual(facts["fact_frames"], received)
                self.assertEqual(frames, expected_frames(received))


class Recording(unittest.TestCase):
    def test_a_killed_listener_leaves_a_readable_file_of_what_came(self):
        with workdir() as work:
            with FakeServer(paced_stream(20.0)) as server:
                with Background(LISTEN, "--port", server.port, "--record", "take.wav", cwd=work) as listener:
                    line = listener.wait_for("connected  48000 Hz")
                    while seconds_shown(line) < 2.5:
                        line = listener.wait_for("connected  48000 Hz")
                    listener.process.send_signal(signal.SIGKILL)
                    listener.wait()
            path = os.path.join(work, "take.wav")
            rate, frames, facts = read_wav(path)
            # The header is kept current every second of audio: at 2.5 s, it names at least 1 s.
            self.assertEqual(rate, 48000)
            self.assertGreaterEqual(len(frames), 48000)
            self.assertEqual(facts["data_size"], 8 * len(frames))
            self.assertEqual(facts["fact_frames"], len(frames))
            self.assertLessEqual(facts["data_size"] + 58, facts["file_size"])
            self.assertEqual(frames, expected_frames(len(frames)))
            # An audio tool we did not write reads it, and has nothing to warn about.
            sox = subprocess.run(["sox", path, "-n", "stat"], capture_output=True, text=True, timeout=30)
            self.assertEqual(sox.returncode, 0, sox.stderr)
            self.assertNotIn("WARN", sox.stderr)
            self.assertIn("Samples read:", sox.stderr)
            self.assertEqual(int(sox.stderr.split("Samples read:")[1].split()[0]), 2 * len(frames))

    def test_a_write_that_fails_gives_the_system_reason(self):
        with FakeServer(paced_stream(2.0)) as server:
            result = run_listen("--port", server.port, "--record", "/dev/full", "--overwrite")
        self.assertEqual(result.returncode, 6, result.stderr)
        self.assertIn("No space left on device", result.stderr)

    def test_nothing_received_leaves_no_file(self):
        with workdir() as work:
            result = run_listen("--port", free_port(), "--record", "take.wav", cwd=work)
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertEqual(os.listdir(work), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
