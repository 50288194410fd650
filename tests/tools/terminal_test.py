#!/usr/bin/python3
"""The status lines of velmorine-listen (with and without --play) and velmorine-host as a person
sees them in a real terminal (tmux): at 80 and 50 columns and through a resize, one row updated in
place, never wider than the terminal, with the most important fields on it; Ctrl-C's summary on a
line of its own; and to a pipe, plain lines without a carriage return."""

import contextlib
import os
import re
import signal
import subprocess
import time
import unittest

from velmorine_test.fake_server import FakeServer
from velmorine_test.jack_server import JackServer
from velmorine_test.ports import wait_for_free_port
from velmorine_test.terminal import Pane
from velmorine_test.tools import HOST, LISTEN
from velmorine_test.wire import binary_frame, packet

# Words that only the listener's status line shows, whichever of its fields a width leaves.
LISTEN_STATUS = re.compile(r"\b(playing|stopped)  \d+\.\d s\b")
# The host's progress: "[###...] 1.2 / 6.0 s", or "1.2 / 6.0 s" alone in a narrow terminal.
HOST_PROGRESS = re.compile(r"\d+\.\d / \d+\.\d s")

WIDTHS = [
    ("80 columns", [80]),
    ("50 columns", [50]),
    ("40 columns", [40]),
    ("a resize", [80, 50, 40, 80]),
]


def paced_stream(seconds, frames_per_packet=480, rate=48000):
    """A script that streams a quiet tone's worth of packets at about real-time pace."""
    steps = [("answer", "101")]
    per_packet = frames_per_packet / rate
    for k in range(int(seconds / per_packet)):
        steps.append(("send", binary_frame(packet(frames_per_packet, rate=rate, start=0.25, step=0.0))))
        steps.append(("sleep", per_packet))
    return steps + [("close",)]


def finished(pane, last_words):
    """The pane's rows, joined as printed, once its program has said its last words."""
    pane.wait_until(lambda rows: any(last_words in row for row in rows), 60)
    return pane.rows(joined=True)


class InATerminal(unittest.TestCase):
    def assert_one_status_row(self, pane, pattern, width, also=(), history=True):
        """Over a few captures: one row of the output (with history, the scrolled-off rows too) is
        a status line, which the terminal never wrapped (joined as printed, it is no wider than
        the pane), and it carries the fields that must stay."""
        for _ in range(4):
            rows = pane.rows(history=history, joined=True)
            status = [row for row in rows if pattern.search(row)]
            shown = "\n".join(rows)
            self.assertEqual(len(status), 1, f"status rows at {width} columns:\n{shown}")
            self.assertLessEqual(len(status[0]), width, f"the status row is wider than {width} columns:\n{shown}")
            for field in also:
                self.assertRegex(status[0], field, f"at {width} columns:\n{shown}")
            time.sleep(0.3)
        return rows

    def drive(self, pane, pattern, widths, also):
        pane.wait_until(lambda rows: any(pattern.search(row) for row in rows), 60)
        for width in widths:
            if pane.width() != width:
                pane.resize(width)
                # Four lines a second: a second is enough for the status line to follow.
                time.sleep(1.0)
            # After a resize, the screen: tmux, rewrapping a line for a narrower pane, keeps the
            # cursor's row and pushes the rows above into its scrollback, where no program reaches.
            self.assert_one_status_row(pane, pattern, width, also, history=len(widths) == 1)

    def listen_in_a_pane(self, widths, play):
        with contextlib.ExitStack() as stack:
            server = stack.enter_context(FakeServer(paced_stream(30.0)))
            env = dict(os.environ)
            args = [LISTEN, "--port", server.port]
            if play:
                jack = JackServer(48000)
                stack.callback(jack.stop)
                env.update(jack.client_environment())
                # Enough in hand for the fake plug-in's uneven pace: no underrun to tell of.
                args += ["--play", "--latency", "100", "--seconds", "20"]
            pane = stack.enter_context(Pane(args, widths[0], env=env))
            # The fields that stay at any width: the stream's state and its seconds; with --play,
            # the buffer's fill (or its silence before the stream starts).
            also = [r"(playing|stopped)", r"\d+\.\d s"] + ([r"(fill \d+\.\d/100 ms|silent)"] if play else [])
            self.drive(pane, LISTEN_STATUS, widths, also)

            # Ctrl-C: the summary starts a line of its own, after the one status row that is left.
            # With --play it ends by itself, at --seconds: how the player's device closes after a
            # Ctrl-C is another matter than what the terminal shows.
            if not play:
                pane.send_keys("C-c")
            rows = finished(pane, "played with" if play else "received ")
            summary = [row for row in rows if "received " in row]
            self.assertEqual(len(summary), 1, "\n".join(rows))
            self.assertTrue(summary[0].startswith("received "), "\n".join(rows))
            if len(widths) == 1:
                self.assertEqual(len([row for row in rows if LISTEN_STATUS.search(row)]), 1, "\n".join(rows))
            if play:
                self.assertTrue(any(row.startswith("Playing on JACK: ") and "keeping 100 ms in hand" in row for row in rows),
                                "\n".join(rows))
                self.assertTrue(any(re.fullmatch(r"played with \d+ underruns? and \d+ overruns?", row) for row in rows),
                                "\n".join(rows))

    def test_the_listener(self):
        for name, widths in WIDTHS:
            with self.subTest(name):
                self.listen_in_a_pane(widths, play=False)

    def test_the_listener_playing(self):
        for name, widths in WIDTHS:
            with self.subTest(name):
                self.listen_in_a_pane(widths, play=True)

    def test_the_host(self):
        for name, widths in WIDTHS:
            with self.subTest(name):
                wait_for_free_port(self)
                with Pane([HOST, "--seconds", 30], widths[0]) as pane:
                    self.drive(pane, HOST_PROGRESS, widths, [r"/ 30\.0 s"])
                    # Ctrl-C: the progress gives way to the last word on it, on a line of its own.
                    pane.send_keys("C-c")
                    rows = finished(pane, "stopped after ")
                    self.assertEqual(len([row for row in rows if row.startswith("stopped after ")]), 1, "\n".join(rows))
                    self.assertEqual([row for row in rows if HOST_PROGRESS.search(row)], [], "\n".join(rows))


class ToAPipe(unittest.TestCase):
    """A pipe gets whole lines now and then, never a carriage return."""

    def test_no_carriage_returns(self):
        for name in ("velmorine-listen", "velmorine-listen --play", "velmorine-host"):
            with self.subTest(name), contextlib.ExitStack() as stack:
                env = dict(os.environ)
                if name == "velmorine-host":
                    wait_for_free_port(self)
                    command, status = [HOST, "--seconds", "2.5"], HOST_PROGRESS
                else:
                    server = stack.enter_context(FakeServer(paced_stream(2.5)))
                    command, status = [LISTEN, "--port", str(server.port), "--seconds", "2.5"], LISTEN_STATUS
                    if name.endswith("--play"):
                        jack = JackServer(48000)
                        stack.callback(jack.stop)
                        env.update(jack.client_environment())
                        command.append("--play")
                result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=120)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertNotIn(b"\r", result.stdout + result.stderr)
                lines = result.stdout.decode().splitlines()
                self.assertGreaterEqual(len([line for line in lines if status.search(line)]), 2, result.stdout)


if __name__ == "__main__":
    unittest.main()
