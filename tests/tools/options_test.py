#!/usr/bin/python3
"""The tools' command lines: every number strict and in its range, no option taken as another's
value, a refusal that names the one option and value at fault, and files checked before anything
runs. Nothing here needs the plug-in's port: each refusal comes before any connection."""

import os
import subprocess
import unittest

from velmorine_test.ports import free_port
from velmorine_test.tools import HOST, LISTEN, file_bytes, run_host, run_listen, workdir
from velmorine_test.wav import write_float_wav


class Numbers(unittest.TestCase):
    def test_bad_values_are_refused_with_the_option_and_value_named(self):
        cases = [
            (HOST, ["--seconds", "abc"], "--seconds", "abc"),
            (HOST, ["--seconds", "nan"], "--seconds", "nan"),
            (HOST, ["--seconds", "-1"], "--seconds", "-1"),
            (HOST, ["--seconds", "0"], "--seconds", "0"),
            (HOST, ["--seconds", "inf"], "--seconds", "inf"),
            (HOST, ["--seconds", "1e999"], "--seconds", "1e999"),
            (HOST, ["--seconds", "0x10"], "--seconds", "0x10"),
            (HOST, ["--seconds", " 2"], "--seconds", " 2"),
            (HOST, ["--rate", "48000x"], "--rate", "48000x"),
            (HOST, ["--rate", "7999"], "--rate", "7999"),
            (HOST, ["--rate", "384001"], "--rate", "384001"),
            (HOST, ["--block", "0"], "--block", "0"),
            (HOST, ["--block", "16385"], "--block", "16385"),
            (HOST, ["--block", "256.5"], "--block", "256.5"),
            (HOST, ["--block", "12abc"], "--block", "12abc"),
            (HOST, ["--pause-at", "2,1"], "--pause-at", "2,1"),
            (HOST, ["--pause-at", "1,1"], "--pause-at", "1,1"),
            (HOST, ["--pause-at", "abc"], "--pause-at", "abc"),
            (HOST, ["--pause-at", "1,"], "--pause-at", "1,"),
            (HOST, ["--pause-at", "-1"], "--pause-at", "-1"),
            (HOST, ["--signal", "noise"], "--signal", "noise"),
            (HOST, ["--clock-ppm", "1.2.3"], "--clock-ppm", "1.2.3"),
            (HOST, ["--clock-ppm", "+-5"], "--clock-ppm", "+-5"),
            (HOST, ["--clock-ppm", "100001"], "--clock-ppm", "100001"),
            (HOST, ["--clock-ppm", "300,30:-300,20:0"], "--clock-ppm", "300,30:-300,20:0"),
            (HOST, ["--clock-ppm", "300,30"], "--clock-ppm", "300,30"),
            (HOST, ["--halt-at", ".:."], "--halt-at", ".:."),
            (HOST, ["--halt-at", "5"], "--halt-at", "5"),
            (HOST, ["--halt-at", "-1:1"], "--halt-at", "-1:1"),
            (HOST, ["--halt-at", "5:1x"], "--halt-at", "5:1x"),
            (LISTEN, ["--seconds", "abc"], "--seconds", "abc"),
            (LISTEN, ["--seconds", "nan"], "--seconds", "nan"),
            (LISTEN, ["--seconds", "-1"], "--seconds", "-1"),
            (LISTEN, ["--seconds", "inf"], "--seconds", "inf"),
            (LISTEN, ["--port", "47800x"], "--port", "47800x"),
            (LISTEN, ["--port", "0"], "--port", "0"),
            (LISTEN, ["--port", "65536"], "--port", "65536"),
            (LISTEN, ["--port", "4.78e4"], "--port", "4.78e4"),
        ]
        for program, args, option, value in cases:
            with self.subTest(program=os.path.basename(program), args=args):
                result = subprocess.run([program, *args], capture_output=True, text=True, timeout=30)
                self.assertEqual(result.returncode, 1, result.stderr + result.stdout)
                self.assertIn(option, result.stderr)
                self.assertIn(f"'{value}'", result.stderr)

    def test_every_range_at_its_boundaries(self):
        # For each number the smallest and largest value taken, one step past each, 0, a negative
        # and the empty string; for each list of steps, equal and decreasing ones. A value taken
        # goes on to the next check (a missing input file, 3; nothing listening on a free port, 2);
        # a value refused names its option and ends the run with 1 before anything else happens.
        free = str(free_port())
        host = [
            ("--rate", ["8000", "384000"], ["7999.99", "384000.01", "0", "-48000", ""]),
            ("--block", ["1", "16384"], ["0", "16385", "-1", ""]),
            ("--seconds", ["1e-300", "1000000"], ["0", "1000000.1", "-1", ""]),
            ("--clock-ppm", ["0", "-100000", "100000", "1,0.5:2"], ["-100000.1", "100000.1", "",
                                                                    "300,30:-300,30:100", "300,30:-300,20:0"]),
            ("--pause-at", ["0", "1000000", "0,0.5"], ["-0.1", "1000000.1", "", "1,1", "2,1"]),
            ("--halt-at", ["0:0", "1000000:1"], ["-0.1:1", "1:-0.1", ""]),
        ]
        listen = [
            ("--port", ["1", "65535"], ["0", "65536", "-1", ""]),
            ("--seconds", ["1e-300", "1000000"], ["0", "1000000.1", "-1", ""]),
            ("--latency", ["5", "500"], ["4.99", "500.01", "0", "-5", ""]),
        ]
        for program, table, go_on, next_code in ((HOST, host, ["--input", "/nonexistent/in.wav"], 3),
                                                 (LISTEN, listen, ["--port", free], 2)):
            for option, taken, refused in table:
                for value in taken:
                    with self.subTest(program=os.path.basename(program), option=option, taken=value):
                        # The option's own value last, so that --port's accepted values are the ones tried.
                        args = go_on + [option, value]
                        result = subprocess.run([program, *args], capture_output=True, text=True, timeout=30)
                        self.assertEqual(result.returncode, next_code, result.stderr)
                for value in refused:
                    with self.subTest(program=os.path.basename(program), option=option, refused=value):
                        result = subprocess.run([program, *go_on, option, value], capture_output=True, text=True, timeout=30)
                        self.assertEqual(result.returncode, 1, result.stderr)
                        self.assertIn(option, result.stderr)
                        self.assertIn("an empty value" if value == "" else f"'{value}'", result.stderr)

    def test_only_the_failing_option_is_named(self):
        # A message that explains two options at once leaves the reader to guess which one failed.
        result = run_host("--rate", "48000", "--block", "0")
        self.assertEqual(result.returncode, 1)
        self.assertIn("--block", result.stderr)
        self.assertNotIn("--rate", result.stderr)
        result = run_listen("--seconds", "5", "--port", "99999")
        self.assertEqual(result.returncode, 1)
        self.assertIn("--port", result.stderr)
        self.assertNotIn("--seconds", result.stderr)

    def test_an_option_never_takes_the_next_option_as_its_value(self):
        cases = [
            (HOST, ["--input", "--seconds", "1"], "--input", "--seconds"),
            (HOST, ["--record-input", "--mono"], "--record-input", "--mono"),
            (HOST, ["--seconds", "--stopped"], "--seconds", "--stopped"),
            (LISTEN, ["--record", "--seconds", "1"], "--record", "--seconds"),
            (LISTEN, ["--port", "--reconnect"], "--port", "--reconnect"),
            (HOST, ["--input"], "--input", None),
            (LISTEN, ["--record"], "--record", None),
        ]
        for program, args, option, taken in cases:
            with self.subTest(args=args), workdir() as work:
                result = subprocess.run([program, *args], capture_output=True, text=True, timeout=30, cwd=work)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(option + " needs", result.stderr)
                if taken:
                    self.assertIn(f"not the option '{taken}'", result.stderr)
                self.assertEqual(os.listdir(work), [], "nothing is written for a refused command line")

    def test_good_values_pass_the_parser(self):
        # Values at the edges of each range are taken: the run goes on to the next check, here a
        # missing input file (3), not a refusal of the options (1).
        cases = [["--rate", "8000"], ["--rate", "384000"], ["--block", "1"], ["--block", "16384"],
                 ["--seconds", "0.5"], ["--seconds", "1e3"], ["--pause-at", "0,0.5,2"], ["--mono", "--stopped"],
                 ["--clock-ppm", "-300"], ["--clock-ppm", "300, 30:-300"], ["--halt-at", "1.5:1,0.5:0.25"]]
        for args in cases:
            with self.subTest(args=args):
                result = run_host(*args, "--input", "/nonexistent/in.wav")
                self.assertEqual(result.returncode, 3, result.stderr)
                self.assertIn("No such file or directory", result.stderr)

    def test_help_and_version(self):
        for program, options in ((LISTEN, ["--port", "--record", "--seconds", "--reconnect", "--overwrite"]),
                                 (HOST, ["--rate", "--block", "--input", "--seconds", "--stopped", "--pause-at",
                                         "--show-editor", "--record-input", "--overwrite"])):
            result = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=10)
            self.assertEqual(result.returncode, 0)
            for option in options:
                self.assertIn(option, result.stdout)
            self.assertIn("Exit codes:", result.stdout)
            version = subprocess.run([program, "--version"], capture_output=True, text=True, timeout=10)
            self.assertEqual(version.returncode, 0)
            self.assertRegex(version.stdout, r"^velmorine-(listen|host) \d+\.\d+\.\d+\n$")
        self.assertEqual(run_listen("--bogus").returncode, 1)
        self.assertEqual(run_host("--bogus").returncode, 1)


class Files(unittest.TestCase):
    def test_the_input_is_never_the_file_written(self):
        with workdir() as work:
            source = os.path.join(work, "same.wav")
            write_float_wav(source, 48000, 2, [0.25, -0.25] * 4800)
            os.symlink(source, os.path.join(work, "link.wav"))
            before = file_bytes(source)
            for target in ("same.wav", "./same.wav", "link.wav"):
                with self.subTest(target):
                    result = run_host("--input", "same.wav", "--record-input", target, "--overwrite", cwd=work)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn("--record-input names the file that --input reads", result.stderr)
                    self.assertEqual(file_bytes(source), before)

    def test_an_existing_recording_is_kept_unless_overwrite(self):
        with workdir() as work:
            for program, option, code in ((HOST, "--record-input", 4), (LISTEN, "--record", 6)):
                with self.subTest(option):
                    path = os.path.join(work, "taken.wav")
                    with open(path, "wb") as f:
                        f.write(b"precious")
                    result = subprocess.run([program, option, path], capture_output=True, text=True, timeout=30)
                    self.assertEqual(result.returncode, code, result.stderr)
                    self.assertIn("already exists", result.stderr)
                    self.assertIn("--overwrite", result.stderr)
                    self.assertEqual(file_bytes(path), b"precious")

    def test_a_destination_that_cannot_be_written_is_found_before_anything_runs(self):
        # The listener says so before connecting (nothing listens on this port, and it must not
        # get that far); the host before loading the plug-in. Each gives the system's reason.
        cases = [
            (LISTEN, ["--record", "/nonexistent/take.wav", "--port", "1"], 6, "No such file or directory"),
            (LISTEN, ["--record", "/", "--overwrite", "--port", "1"], 6, "/ is a folder"),
            (HOST, ["--record-input", "/nonexistent/fed.wav"], 4, "No such file or directory"),
            (HOST, ["--record-input", "/dev/full", "--overwrite"], 4, "No space left on device"),
        ]
        for program, args, code, reason in cases:
            with self.subTest(args=args):
                result = subprocess.run([program, *args], capture_output=True, text=True, timeout=30)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn(reason, result.stderr)
                self.assertNotIn("Nothing is listening", result.stderr)
                self.assertNotIn("Playing", result.stdout)

    def test_a_bad_input_file_says_why(self):
        with workdir() as work:
            text = os.path.join(work, "notes.wav")
            with open(text, "w") as f:
                f.write("not audio")
            cases = [("/nonexistent/in.wav", "No such file or directory"), (text, "is not a WAV file")]
            for path, reason in cases:
                with self.subTest(path):
                    result = run_host("--input", path)
                    self.assertEqual(result.returncode, 3, result.stderr)
                    self.assertIn(reason, result.stderr)


class Display(unittest.TestCase):
    def test_show_editor_without_a_display_says_so(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        result = run_host("--show-editor", "--seconds", "1", env=env)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("--show-editor needs an X display", result.stderr)
        self.assertIn("xvfb-run -a", result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
