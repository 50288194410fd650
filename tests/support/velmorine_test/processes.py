"""Programs run in the background, their output read line by line as it comes."""

import os
import queue
import signal
import subprocess
import threading
import time

START_TIMEOUT = 60.0   # loading the bundle on a busy machine
EXIT_TIMEOUT = 30.0


class LineReader:
    """Reads a process's stdout on a thread of its own. Every line is kept with the time it arrived
    (lines, a list of (monotonic time, text)); next_line() hands them out in order to one waiter."""

    def __init__(self, stream):
        self.lines = []
        self._queue = queue.Queue()
        self._stream = stream
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        for raw in self._stream:
            line = raw.decode(errors="replace") if isinstance(raw, bytes) else raw
            line = line.rstrip("\r\n")
            self.lines.append((time.monotonic(), line))
            self._queue.put(line)
        self._queue.put(None)

    def next_line(self, deadline):
        """The next line not yet handed out, None once the output has ended; TimeoutError at the
        deadline (a time.monotonic() value)."""
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError
            try:
                line = self._queue.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                self._queue.put(None)
            return line

    def wait_for(self, matches, deadline):
        """The next line for which matches(line) holds, None once the output has ended; TimeoutError
        at the deadline."""
        while True:
            line = self.next_line(deadline)
            if line is None or matches(line):
                return line

    def join(self, timeout=EXIT_TIMEOUT):
        self._thread.join(timeout)

    def text(self):
        return "\n".join(line for _, line in self.lines)


class Background:
    """A program run in the background in a session of its own, its output (stdout and stderr)
    read line by line. Use it as a context manager: whatever happened, the process and everything
    it started are gone on the way out."""

    def __init__(self, program, *args, cwd=None, env=None):
        self.command = [program, *map(str, args)]
        self.cwd, self.env = cwd, env

    def __enter__(self):
        self.process = subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, cwd=self.cwd, env=self.env, start_new_session=True)
        self.reader = LineReader(self.process.stdout)
        return self

    def __exit__(self, *exc):
        self.kill()
        self.reader.join()
        self.process.stdout.close()
        return False

    def wait_for(self, text, timeout=START_TIMEOUT):
        """Reads lines until one contains text; returns it. Fails when the program ends first."""
        try:
            line = self.reader.wait_for(lambda line: text in line, time.monotonic() + timeout)
        except TimeoutError:
            raise AssertionError(f"no line with {text!r} within {timeout:.0f} s; output so far:\n"
                                 + self.reader.text()) from None
        if line is None:
            raise AssertionError(f"{self.command[0]} ended (exit {self.process.wait(EXIT_TIMEOUT)}) before a line "
                                 f"with {text!r}; output:\n" + self.reader.text())
        return line

    def output(self):
        """Everything the program printed; call after it ended."""
        self.reader.join()
        return self.reader.text()

    def signal(self, number):
        self.process.send_signal(number)

    def wait(self, timeout=EXIT_TIMEOUT):
        return self.process.wait(timeout)

    def kill(self):
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.process.wait(EXIT_TIMEOUT)


def stderr_tail(path, title):
    """The end of what a program wrote to its stderr file, under a title, for an assertion message;
    nothing when it wrote nothing."""
    try:
        with open(path, "rb") as f:
            text = f.read()[-4000:].decode(errors="replace")
    except OSError:
        return ""
    return "\n--- %s ---\n%s" % (title, text) if text.strip() else ""
