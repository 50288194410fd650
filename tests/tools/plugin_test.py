#!/usr/bin/python3
"""velmorine-host and velmorine-listen with the real plug-in between them, as a person runs them:
the stream exact, the host saying what happens (the rate, a mix to mono, the plug-in's link
state), a listener that waits through a restarted host, signals, and one plug-in instance only."""

import os
import re
import signal
import socket
import struct
import subprocess
import tempfile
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
                self.assertIsNone(listener.process.poll(), listener.output())
                with Background(HOST, "--signal", "ramp", "--seconds", "30") as second:
                    self.assertEqual(listener.wait(timeout=60), 0, listener.output())
                    second.signal(signal.SIGTERM)
                    self.assertEqual(second.wait(), 0, second.output())
                output = listener.output()
            self.assertIn("received 96000 frames (2.00 s)", output)
            rate, got = read_float_stereo(os.path.join(work, "take.wav"))
            self.assertEqual((rate, len(got)), (48000, 96000))
            # Both hosts' ramps, each run contiguous: the first from where the listener joined, the
            # second from its start, as the plug-in queues nothing before the app connects.
            ramp = ramp_frames(60000)
            start = contiguous_start(ramp, got)
            self.assertIsNotNone(start)
            first_part = 0
            while first_part < len(got) and start + first_part < len(ramp) and got[first_part] == ramp[start + first_part]:
                first_part += 1
            self.assertGreater(first_part, 0)
            second_start = contiguous_start(ramp, got[first_part:])
            self.assertIsNotNone(second_start, "the second host's audio is its ramp")
            self.assertEqual(got[first_part:], ramp[second_start:second_start + len(got) - first_part])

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


if __name__ == "__main__":
    unittest.main(verbosity=2)
