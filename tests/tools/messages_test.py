#!/usr/bin/python3
"""What the two programs say to a person, as table cases through the built programs: the
listener's summary (files recorded, singular and plural) and the messages that once misled (a
folder to record into, a stray word, no audio device)."""

import os
import subprocess
import unittest

from velmorine_test.fake_server import FakeServer
from velmorine_test.tools import HOST, LISTEN, run_listen, workdir
from velmorine_test.wire import binary_frame, packet


class Summary(unittest.TestCase):
    def test_the_summary_counts_and_names_what_came(self):
        # (case, what the fake plug-in sends, the lines the summary must hold)
        cases = [
            ("one frame", [("send", binary_frame(packet(1)))],
             ["received 1 frame (0.00 s) at 48000 Hz in 1 packet; first audio ", "; 0 late packets (more than 10 ms"]),
            # Sent as one write, the two packets arrive together: neither is late.
            ("two packets at once", [("send", binary_frame(packet(480)) * 2)],
             ["received 960 frames (0.02 s) at 48000 Hz in 2 packets;", "; 0 late packets (more than"]),
            # Half a second after the 10 ms of the one before: late by any stall of this machine.
            ("a late packet", [("send", binary_frame(packet(480))), ("sleep", 0.5), ("send", binary_frame(packet(480)))],
             ["in 2 packets;", "; 1 late packet (more than 10 ms behind the one before)"]),
            ("a rate change", [("send", binary_frame(packet(1000, rate=48000))), ("send", binary_frame(packet(500, rate=44100)))],
             ["recorded {work}/take.wav: 1000 frames (0.02 s at 48000 Hz)",
              "recorded {work}/take-44100Hz.wav: 500 frames (0.01 s at 44100 Hz)"]),
        ]
        for case, steps, expected in cases:
            with self.subTest(case), workdir() as work, FakeServer([("answer", "101"), *steps, ("close",)]) as server:
                result = run_listen("--port", server.port, "--record", "take.wav", cwd=work)
                self.assertEqual(result.returncode, 4, result.stderr)
                lines = result.stdout.splitlines()
                for text in expected:
                    text = text.format(work=os.path.realpath(work))
                    self.assertTrue(any(text in line for line in lines), f"no line with {text!r} in:\n{result.stdout}")
                # Each file on a line of its own, after the line of what came.
                recorded = [line for line in lines if line.startswith("recorded ")]
                self.assertEqual(len(recorded), 2 if case == "a rate change" else 1, result.stdout)
                self.assertTrue(lines[-len(recorded) - 1].startswith("received "), result.stdout)


class Messages(unittest.TestCase):
    def test_messages_say_what_is_wrong(self):
        no_jack = dict(os.environ, JACK_DEFAULT_SERVER="velmorine-none-such", JACK_NO_START_SERVER="1")
        # (case, program, arguments, environment, exit code, texts the message holds, texts it must not)
        cases = [
            ("--record into a folder", LISTEN, ["--record", "{work}"], None, 6,
             ["is a folder"], ["--overwrite replaces it", "Is a directory"]),
            ("--record into a folder, --overwrite", LISTEN, ["--record", "{work}", "--overwrite"], None, 6,
             ["is a folder"], ["--overwrite replaces it", "Is a directory"]),
            ("--record-input into a folder", HOST, ["--record-input", "{work}"], None, 4,
             ["is a folder"], ["--overwrite replaces it", "Is a directory"]),
            ("--record-input into a folder, --overwrite", HOST, ["--record-input", "{work}", "--overwrite"], None, 4,
             ["is a folder"], ["--overwrite replaces it", "Is a directory"]),
            ("a stray word", LISTEN, ["--seconds", "1", "extra"], None, 1,
             ["velmorine-listen takes no argument such as 'extra'", "see --help"], ["unknown option"]),
            ("an unknown option", LISTEN, ["--extra"], None, 1, ["unknown option '--extra'", "see --help"], []),
            # No JACK server to reach, and this machine has no sound card for ALSA.
            ("--list-devices with no device", LISTEN, ["--list-devices"], no_jack, 8,
             ["no audio output device was found", "JACK server is running", "PipeWire", "ALSA"], []),
        ]
        for case, program, args, env, code, said, unsaid in cases:
            with self.subTest(case), workdir() as work:
                command = [program, *(arg.format(work=work) for arg in args)]
                result = subprocess.run(command, capture_output=True, text=True, timeout=120, env=env)
                self.assertEqual(result.returncode, code, result.stderr)
                for text in said:
                    self.assertIn(text, result.stderr)
                for text in unsaid:
                    self.assertNotIn(text, result.stderr)

    def test_help_explains_the_status_line(self):
        listen = run_listen("--help").stdout
        for text in ("clock +N ppm", "locking on", "The summary at the end names each file", "none was found"):
            self.assertIn(text, listen)


if __name__ == "__main__":
    unittest.main()
