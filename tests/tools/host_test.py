#!/usr/bin/python3
"""velmorine-host as a DAW stand-in that a person can trust: it says which bundle it loaded (found
where each way of installing puts it, in the order its --help gives), and its JACK clock stays out
of the user's JACK graph."""

import os
import shutil
import signal
import subprocess
import tempfile
import unittest

from velmorine_test.jack_server import JackServer
from velmorine_test.ports import wait_for_free_port
from velmorine_test.processes import Background
from velmorine_test.product import BUNDLE, NAME, VERSION
from velmorine_test.tools import HOST, run_host

BUILT_BUNDLE = os.environ.get("VELMORINE_BUNDLE", "")


class Bundle(unittest.TestCase):
    """The host says which bundle it loaded, full path and version, before it plays."""

    def setUp(self):
        wait_for_free_port(self)

    def test_the_bundle_line(self):
        self.assertFalse(os.path.exists(os.path.join("/usr/lib/vst3", BUNDLE)), "an installed package would be found first")
        # (case, bundle copied into HOME's ~/.vst3, bundle given on the command line, the one loaded)
        cases = [
            ("the build's, by default", False, None, lambda home, other: BUILT_BUNDLE),
            ("~/.vst3 before the build's", True, None, lambda home, other: os.path.join(home, ".vst3", BUNDLE)),
            ("the one given", True, "other", lambda home, other: other),
        ]
        for case, in_home, given, loaded in cases:
            with self.subTest(case), tempfile.TemporaryDirectory() as home:
                if in_home:
                    shutil.copytree(BUILT_BUNDLE, os.path.join(home, ".vst3", BUNDLE), symlinks=True)
                other = os.path.join(home, "elsewhere", BUNDLE)
                args = ["--seconds", "0.2"]
                if given:
                    shutil.copytree(BUILT_BUNDLE, other, symlinks=True)
                    args.append(other)
                result = run_host(*args, env=dict(os.environ, HOME=home), timeout=120)
                self.assertEqual(result.returncode, 0, result.stderr)
                lines = result.stdout.splitlines()
                self.assertEqual(lines[0], f"Loaded {NAME} {VERSION} from {loaded(home, other)}", result.stdout)
                self.assertTrue(lines[1].startswith("Playing "), result.stdout)


class Jack(unittest.TestCase):
    def setUp(self):
        wait_for_free_port(self)

    def test_the_jack_clock_has_no_port_and_connects_nothing(self):
        server = JackServer(48000)
        try:
            env = dict(os.environ, **server.client_environment())
            ports_before = subprocess.run(["jack_lsp", "-c"], env=server.env, capture_output=True, text=True, timeout=30).stdout
            with Background(HOST, "--clock", "jack", "--seconds", "30", env=env) as host:
                # Printed once the server's cycles drive the host: its client is in the graph.
                host.wait_for("The first block is processed at JACK time")
                host.wait_for("played")
                graph = subprocess.run(["jack_lsp", "-c"], env=server.env, capture_output=True, text=True, timeout=30).stdout
                self.assertNotIn("velmorine-host", graph)
                self.assertEqual(graph, ports_before)
                host.signal(signal.SIGTERM)
                self.assertEqual(host.wait(), 0, host.output())
            self.assertIn("stopped after ", host.output())
        finally:
            server.stop()



class Help(unittest.TestCase):
    def test_help_says_where_the_bundle_is_looked_for_in_order(self):
        host = run_host("--help").stdout
        places = [host.find(place) for place in (f"/usr/lib/vst3/{BUNDLE}", f"~/.vst3/{BUNDLE}", "this program's build made")]
        self.assertNotIn(-1, places, host)
        self.assertEqual(places, sorted(places), host)


if __name__ == "__main__":
    unittest.main()
