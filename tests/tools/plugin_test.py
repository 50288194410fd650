#!/usr/bin/python3
"""velmorine-host and velmorine-listen with the real plug-in between them, as a person runs them:
the stream exact, the host saying what happens (the rate, a mix to mono, the plug-in's link
state, a bundle it cannot load, no JACK server for its clock), a listener that waits through a
restarted host or while another app is served, signals, and one plug-in instance only."""

import os
import re
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from velmorine_test.ports import wait_for_free_port
from velmorine_test.processes import Background
from velmorine_test.tools import CONNECTED, HOST, LISTEN, LISTENING, contiguous_start, ramp_frames, run_host, run_listen, workdir
from velmorine_test.wav import read_float_stereo, write_float_wav
from velmorine_test.wire import PORT


def stereo_ramp_samples(frames, channels):
    samples = []
    for i in range(frames):
        value = (i + 1) * 2.0 ** -20
        samples += [value, -value] if channels == 2 else [value]
    return samples


def ramp_index(frame):
    """Where in velmorine-host's ramp a frame of it is."""
    return round(struct.unpack("<ff", frame)[0] * 8388608.0) - 1


class Stream(unittest.TestCase):
    """The host feeds the plug-in; the listener records what it streams."""

    def setUp(self):
        wait_for_free_port(self)

    def stream(self, host_args, seconds=1.0, cwd=None):
        with tempfile.TemporaryDirectory() as work:
            with Background(HOST, *host_args, "--seconds", "8", "--record-input", os.path.join(work, "fed.wav")) as host:
                host.wait_for(LISTENING)
                result = run_listen("--seconds", seconds, "--record", "got.wav", cwd=work)
                self.assertEqual(result.returncode, 0, result.stderr)
                host.signal(signal.SIGTERM)
                self.assertEqual(host.wait(), 0, host.output())
                host_output = host.output()
            fed = read_float_stereo(os.path.join(work, "fed.wav"))
            got = read_float_stereo(os.path.join(work, "got.wav"))
            return fed, got, result.stdout, host_output

    def assert_contiguous_run(self, fed_frames, got_frames):
        self.assertTrue(got_frames)
        start = contiguous_start(fed_frames, got_frames)
        self.assertIsNotNone(start, "the recording's first frames were never fed")
        self.assertEqual(fed_frames[start:start + len(got_frames)], got_frames)

    def test_a_wav_file_arrives_bit_for_bit_at_its_own_rate(self):
        # No --rate: the host plays the file at the file's rate, and the stream says that rate.
        for name, channels in (("stereo", 2), ("mono", 1)):
            with self.subTest(name), workdir() as inputs:
                frames = 9 * 44100
                samples = stereo_ramp_samples(frames, channels)
                source = os.path.join(inputs, "in.wav")
                write_float_wav(source, 44100, channels, samples)
                (fed_rate, fed), (rate, got), _, host_output = self.stream(["--input", source])
                self.assertIn("at 44100 Hz", host_output)
                self.assertEqual((fed_rate, rate, len(got)), (44100, 44100, 44100))
                expected = [struct.pack("<ff", samples[i * channels], samples[i * channels + channels - 1]) for i in range(frames)]
                self.assertEqual(fed, expected[:len(fed)])
                self.assert_contiguous_run(expected, got)

    def test_a_stereo_file_played_mono_is_mixed_and_said(self):
        with workdir() as inputs:
            frames = 9 * 48000
            samples = []
            for i in range(frames):
                samples += [(i % 1000) * 2.0 ** -11, 0.25]
            source = os.path.join(inputs, "in.wav")
            write_float_wav(source, 48000, 2, samples)
            (_, fed), (_, got), _, host_output = self.stream(["--input", source, "--mono"])
            self.assertIn("Note: --mono: in.wav is stereo; its two channels are mixed to one.", host_output)
            expected = []
            for i in range(frames):
                mixed = struct.unpack("<f", struct.pack("<f", 0.5 * ((i % 1000) * 2.0 ** -11 + 0.25)))[0]
                expected.append(struct.pack("<ff", mixed, mixed))
            self.assertEqual(fed, expected[:len(fed)])
            self.assert_contiguous_run(expected, got)

    def test_the_built_in_signal_and_the_summary(self):
        (fed_rate, fed), (rate, got), summary, _ = self.stream(["--block", "512"])
        self.assertEqual((fed_rate, rate, len(got)), (48000, 48000, 48000))
        self.assert_contiguous_run(fed, got)
        self.assertIn("received 48000 frames (1.00 s) at 48000 Hz", summary)
        # Late packets depend on how the machine schedules the threads: named, never judged.
        self.assertRegex(summary, r"first audio \d+ ms after connect; \d+ late packets? \(more than 10 ms behind the one before\)")
        left = [struct.unpack("<ff", f)[0] for f in got]
        right = [struct.unpack("<ff", f)[1] for f in got]
        self.assertNotEqual(left, right)
        self.assertGreater(max(abs(v) for v in left), 0.1)


class HostSays(unittest.TestCase):
    def setUp(self):
        wait_for_free_port(self)

    def test_a_rate_other_than_the_files_is_said(self):
        with workdir() as work:
            source = os.path.join(work, "in.wav")
            write_float_wav(source, 44100, 2, [0.0, 0.0] * 4410)
            result = run_host("--input", source, "--rate", "48000")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("Note: in.wav is at 44100 Hz; played at 48000 Hz (--rate) it runs 8.8 % fast, and its pitch with it.",
                          result.stdout)

    def test_each_change_of_the_link_is_printed(self):
        # Another program holds the port first: busy. It lets go: waiting. An app comes: connected.
        # It leaves: waiting again.
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", PORT))
        holder.listen(1)
        try:
            with Background(HOST, "--seconds", "60") as host:
                host.wait_for("Velmorine Link: Port 47800 is busy")
                holder.close()
                host.wait_for(LISTENING)
                with Background(LISTEN, "--seconds", "0.5") as listener:
                    host.wait_for(CONNECTED)
                    self.assertEqual(listener.wait(), 0, listener.output())
                host.wait_for(LISTENING)
                host.signal(signal.SIGTERM)
                self.assertEqual(host.wait(), 0, host.output())
        finally:
            holder.close()

    def test_sigterm_reports_the_time_actually_played(self):
        with workdir() as work:
            fed_path = os.path.join(work, "fed.wav")
            with Background(HOST, "--seconds", "30", "--record-input", fed_path) as host:
                line = host.wait_for("played ")
                while float(re.search(r"played ([\d.]+)", line).group(1)) < 1.0:
                    line = host.wait_for("played ")
                host.signal(signal.SIGTERM)
                self.assertEqual(host.wait(), 0, host.output())
                output = host.output()
            stopped = re.search(r"stopped after ([\d.]+) s of 30.0 s", output)
            self.assertIsNotNone(stopped, output)
            self.assertNotIn("played 30.0 / 30.0 s", output)
            fed_seconds = len(read_float_stereo(fed_path)[1]) / 48000
            self.assertGreaterEqual(fed_seconds, 1.0)
            self.assertAlmostEqual(float(stopped.group(1)), fed_seconds, delta=0.1)

    def test_the_host_makes_one_plugin_instance_only(self):
        # JUCE's scan of a bundle makes a throw-away instance of it, whose link server would bind
        # the port for a moment before the instance the host keeps. Every instance binds once (no
        # other program holds the port here), so the binds count the instances.
        with workdir() as work:
            trace = os.path.join(work, "trace")
            result = subprocess.run(["strace", "-f", "-qq", "-e", "trace=bind", "-o", trace, HOST, "--seconds", "0.3"],
                                    capture_output=True, text=True, timeout=120)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            with open(trace) as f:
                binds = [line for line in f if "htons(47800)" in line]
            self.assertEqual(len(binds), 1, "".join(binds))


class HostExits(unittest.TestCase):
    """The host's exit codes that need the plug-in or its absence, and what follows from each."""

    def setUp(self):
        wait_for_free_port(self)

    def test_a_bundle_that_cannot_be_loaded_exits_2_before_playing(self):
        with workdir() as work:
            empty = os.path.join(work, "Empty.vst3")
            os.mkdir(empty)
            junk = os.path.join(work, "Junk.vst3")
            os.makedirs(os.path.join(junk, "Contents", "x86_64-linux"))
            with open(os.path.join(junk, "Contents", "x86_64-linux", "Junk.so"), "w") as f:
                f.write("not a library")
            for bundle in [os.path.join(work, "Missing.vst3"), empty, junk]:
                with self.subTest(os.path.basename(bundle)):
                    result = run_host(bundle, "--seconds", "0.5")
                    self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                    self.assertIn(f"cannot load {bundle}", result.stderr)
                    self.assertNotIn("Playing", result.stdout)

    def test_clock_jack_without_a_server_exits_5_before_playing(self):
        # A server name nobody runs, and none started for it: the host finds no JACK server.
        env = dict(os.environ, JACK_DEFAULT_SERVER=f"velmorine-none-{os.getpid()}", JACK_NO_START_SERVER="1")
        result = run_host("--clock", "jack", "--seconds", "0.5", env=env)
        self.assertEqual(result.returncode, 5, result.stdout + result.stderr)
        self.assertIn("--clock jack: no JACK server is running", result.stderr)
        self.assertNotIn("Playing", result.stdout)


class Listener(unittest.TestCase):
    def setUp(self):
        wait_for_free_port(self)

    def test_waits_through_a_restarted_host(self):
        with workdir() as work:
            with Background(LISTEN, "--reconnect", "--seconds", "2", "--record", "take.wav", cwd=work) as listener:
                listener.wait_for("Waiting for Velmorine Link")
                first = run_host("--signal", "ramp", "--seconds", "1.2")
                self.assertEqual(first.returncode, 0, first.stderr)
                listener.wait_for("Reconnecting: waiting for Velmorine Link")
                self.assertIsNone(listener.process.poll(), listener.reader.text())
                with Background(HOST, "--signal", "ramp", "--seconds", "30") as second:
                    self.assertEqual(listener.wait(timeout=60), 0, listener.output())
                    second.signal(signal.SIGTERM)
                    self.assertEqual(second.wait(), 0, second.output())
                output = listener.output()
            self.assertIn("received 96000 frames (2.00 s)", output)
            rate, got = read_float_stereo(os.path.join(work, "take.wav"))
            self.assertEqual((rate, len(got)), (48000, 96000))
            # Both hosts' ramps, each run contiguous: the first from where the listener joined, the
            # second from where it joined again, as the plug-in queues nothing before the app
            # connects. Where each run starts follows from its first frame, however late the
            # listener joined on a busy machine.
            start = ramp_index(got[0])
            first = ramp_frames(57600 - start, start=start)   # the first host plays 1.2 s
            first_part = 0
            while first_part < min(len(got), len(first)) and got[first_part] == first[first_part]:
                first_part += 1
            self.assertGreater(first_part, 0)
            rest = got[first_part:]
            self.assertTrue(rest, "the second host's audio came")
            self.assertEqual(rest, ramp_frames(len(rest), start=ramp_index(rest[0])), "the second host's audio is its ramp")

    def test_a_second_app_is_told_the_plugin_is_busy(self):
        with Background(HOST, "--seconds", "60") as host:
            host.wait_for(LISTENING)
            with Background(LISTEN, "--seconds", "60") as first:
                first.wait_for("Connected to Velmorine Link")
                second = run_listen("--seconds", "1")
                self.assertEqual(second.returncode, 7, second.stderr)
                self.assertIn("serves one app at a time", second.stderr)
                self.assertIsNone(first.process.poll(), "the first app keeps its stream")
            host.signal(signal.SIGTERM)
            self.assertEqual(host.wait(), 0, host.output())

    def test_a_second_app_with_reconnect_waits_until_the_first_leaves(self):
        # However long the first app stays (here well past the handshake's time limit and every
        # retry), the second waits, then takes the stream the moment the first has gone.
        with workdir() as work, Background(HOST, "--signal", "ramp", "--seconds", "60") as host:
            host.wait_for(LISTENING)
            with Background(LISTEN, "--seconds", "60") as first:
                first.wait_for("Connected to Velmorine Link")
                with Background(LISTEN, "--reconnect", "--seconds", "1", "--record", "take.wav", cwd=work) as second:
                    second.wait_for("No answer yet")
                    second.wait_for("Waiting for Velmorine Link")
                    time.sleep(10.0)
                    self.assertIsNone(second.process.poll(), "it waits for as long as it takes:\n" + second.reader.text())
                    self.assertIsNone(first.process.poll(), "the first app keeps its stream")
                    first.signal(signal.SIGTERM)
                    self.assertEqual(first.wait(), 0, first.output())
                    self.assertEqual(second.wait(timeout=60), 0, second.output())
                    output = second.output()
            host.signal(signal.SIGTERM)
            self.assertEqual(host.wait(), 0, host.output())
            self.assertNotIn("No answer from", output)
            self.assertIn("received 48000 frames (1.00 s)", output)
            rate, got = read_float_stereo(os.path.join(work, "take.wav"))
            self.assertEqual((rate, len(got)), (48000, 48000))
            # The host's ramp, contiguous from wherever the second app joined it.
            self.assertEqual(got, ramp_frames(len(got), start=ramp_index(got[0])))


if __name__ == "__main__":
    unittest.main(verbosity=2)
