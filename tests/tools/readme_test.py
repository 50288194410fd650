#!/usr/bin/python3
"""Every tool command that the README and the programs' --help show, run exactly as written, more
than once: a reader copies them, and they must work every time, not most of the time.

The README's commands name build/tools/; they run in a scratch folder in which build/tools leads to
this build's tools. A block that starts the plug-in itself (a host put in the background with &)
runs alone; a lone listener command runs while a velmorine-host stands in for the DAW, as the
README says it should."""

import contextlib
import os
import re
import signal
import subprocess
import unittest

from velmorine_test.jack_server import JackServer
from velmorine_test.ports import wait_for_free_port
from velmorine_test.processes import Background
from velmorine_test.tools import HOST, LISTEN, LISTENING, workdir

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS_DIR = os.path.dirname(LISTEN)
RUNS = 2
BLOCK_TIMEOUT = 120


@contextlib.contextmanager
def jack_server_for(block):
    """A command with --play plays into a JACK server: a private one (jackd's dummy backend, no
    real-time scheduling) for as long as the block runs."""
    if "--play" not in block:
        yield {}
        return
    server = JackServer(48000)
    try:
        yield server.client_environment()
    finally:
        server.stop()


def readme_blocks():
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        text = f.read()
    blocks = re.findall(r"```sh\n(.*?)```", text, re.S)
    return [b.strip() for b in blocks if "build/tools/" in b]


def help_examples(program):
    text = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=10).stdout
    blocks = re.findall(r"\nExample[^\n]*:\n((?:  \S[^\n]*\n)+)", text)
    return ["\n".join(line.strip() for line in block.splitlines()) for block in blocks]


class AsWritten(unittest.TestCase):
    def run_block(self, block, work, extra_env=None):
        """Runs the commands as a shell script; returns (exit code, output). Whatever it leaves in
        the background (a host) is ended afterwards with it: it is in the same session."""
        env = dict(os.environ, PATH=TOOLS_DIR + os.pathsep + os.environ["PATH"], **(extra_env or {}))
        # Output to a file: a host left in the background keeps a pipe open after the block ends.
        log_path = os.path.join(work, "output.log")
        with open(log_path, "wb") as log:
            process = subprocess.Popen(["bash", "-e", "-c", block], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                       stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            process.wait(timeout=BLOCK_TIMEOUT)
        finally:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()
        with open(log_path, "rb") as log:
            return process.returncode, log.read().decode(errors="replace")

    def check(self, block):
        for run in range(RUNS):
            with self.subTest(block=block, run=run), workdir() as work, jack_server_for(block) as jack_env:
                wait_for_free_port(self)
                os.makedirs(os.path.join(work, "build"))
                os.symlink(TOOLS_DIR, os.path.join(work, "build", "tools"))
                if "&" in block:
                    code, output = self.run_block(block, work, jack_env)
                else:
                    # The DAW of the README: velmorine-host, with the plug-in listening.
                    with Background(HOST, "--seconds", "300") as daw:
                        daw.wait_for(LISTENING)
                        code, output = self.run_block(block, work, jack_env)
                self.assertEqual(code, 0, output)
                self.assertRegex(output, r"received \d+ frames")
                for wav in re.findall(r"--record (\S+)", block):
                    self.assertTrue(os.path.getsize(os.path.join(work, wav)) > 58, wav)

    def test_readme_commands(self):
        blocks = readme_blocks()
        self.assertGreaterEqual(len(blocks), 2, "the README shows the tools")
        for block in blocks:
            self.check(block)

    def test_help_examples(self):
        examples = help_examples(HOST) + help_examples(LISTEN)
        self.assertGreaterEqual(len(examples), 2, "each program's --help shows an example")
        for block in examples:
            self.check(block)


if __name__ == "__main__":
    unittest.main(verbosity=2)
