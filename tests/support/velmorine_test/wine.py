"""Our Windows host program (velmorine_win_host.exe) under Wine, and the port as Wine needs it.
VELMORINE_WINE, VELMORINE_WIN_HOST and VELMORINE_WIN_MODULE name Wine, the host and the module."""

import os
import subprocess
import tempfile
import time

from velmorine_test.ports import socket_states
from velmorine_test.processes import LineReader, stderr_tail
from velmorine_test.wire import PORT

READY_TIMEOUT = 120.0   # Wine starting and the module loading on a busy machine
LINE_TIMEOUT = 30.0
EXIT_TIMEOUT = 60.0
PORT_FREE_WAIT = 120.0  # a TIME_WAIT lasts 60 s; see wait_until_port_free
CONNECT_FOR = 20.0      # the server binds while the component is made; retry until then
WANTED_SECONDS = 0.75   # of audio per check, counted in frames


def windows_path(path):
    """Wine's Z: drive is the Linux root."""
    return "Z:" + os.path.abspath(path)


def wait_until_port_free():
    """Waits until nothing holds the port, not even a closed connection's TIME_WAIT.

    Windows lets a listener bind over a TIME_WAIT connection; Wine, on Linux sockets, does not, so
    a connection that the server closed first keeps the Windows module from binding for a minute.
    Earlier tests of the same run leave such connections, and on a shared machine so may others.
    """
    deadline = time.monotonic() + PORT_FREE_WAIT
    while True:
        states = socket_states(PORT)
        if not states:
            return
        if time.monotonic() > deadline:
            raise AssertionError("port %d stayed in use (%s) for %.0f s" % (PORT, ", ".join(states), PORT_FREE_WAIT))
        time.sleep(1.0)


class WineFeedHost:
    """velmorine_win_host.exe feed under Wine. A context manager that kills it on the way out.

    stop() closes its input, which ends the feed, and returns each instance's fed frames. module is
    the module's path as Windows programs see it (default: the built one, VELMORINE_WIN_MODULE).
    """

    def __init__(self, *args, instances=1, seconds=120.0, module=None):
        self.tmp = tempfile.TemporaryDirectory(prefix="velmorine-winfeed-")
        self.fed_prefix = os.path.join(self.tmp.name, "fed")
        self.stderr_path = os.path.join(self.tmp.name, "stderr.txt")
        self.instances = instances
        self.command = [os.environ["VELMORINE_WINE"], os.environ["VELMORINE_WIN_HOST"], "feed",
                        module or windows_path(os.environ["VELMORINE_WIN_MODULE"]), "--seconds", str(seconds),
                        "--instances", str(instances), "--fed", windows_path(self.fed_prefix), *args]
        self.process = None
        self.reader = None

    def __enter__(self):
        with open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(self.command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err)
        self.reader = LineReader(self.process.stdout)
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(EXIT_TIMEOUT)
        self.tmp.cleanup()
        return False

    def expect_line(self, prefix, timeout=LINE_TIMEOUT):
        """Waits for the next line starting with prefix and returns its words after the first."""
        try:
            line = self.reader.wait_for(lambda line: line.strip().startswith(prefix), time.monotonic() + timeout)
        except TimeoutError:
            raise AssertionError("the host printed no %r within %.0f s%s" % (prefix, timeout, self.diagnostics())) from None
        if line is None:
            raise AssertionError("the host ended while %r was awaited (exit %s)%s"
                                 % (prefix, self.process.wait(EXIT_TIMEOUT), self.diagnostics()))
        return line.split()[1:]

    def command_line(self, text):
        self.process.stdin.write((text + "\n").encode())
        self.process.stdin.flush()

    def fed_so_far(self):
        self.command_line("mark")
        return [int(word) for word in self.expect_line("mark")]

    def stop(self):
        self.process.stdin.close()
        try:
            code = self.process.wait(EXIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise AssertionError("the host did not exit within %.0f s%s" % (EXIT_TIMEOUT, self.diagnostics()))
        if code != 0:
            raise AssertionError("the host exited with %s%s" % (code, self.diagnostics()))
        fed = []
        for k in range(self.instances):
            with open("%s-%d.f32" % (self.fed_prefix, k), "rb") as f:
                fed.append(f.read())
        return fed

    def diagnostics(self):
        return stderr_tail(self.stderr_path, "host stderr")
