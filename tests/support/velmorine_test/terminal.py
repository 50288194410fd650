"""A program in a real terminal: a tmux pane of a given size, on a tmux server of its own, read back
as a person sees it (capture-pane), resized as a person drags a window."""

import os
import shlex
import subprocess
import time
import uuid


class Pane:
    def __init__(self, command, width, height=12, env=None, cwd=None):
        self.server = f"velmorine-{os.getpid()}-{uuid.uuid4().hex[:8]}"
        self.env = dict(os.environ if env is None else env)
        # A terminal type every system knows, whatever the caller's.
        self.env["TERM"] = "xterm-256color"
        self.env.pop("TMUX", None)
        # exec: the program itself is the pane's process, so that Ctrl-C reaches it alone and its
        # exit status is the pane's (a shell left waiting would die of the Ctrl-C first).
        shell_command = "exec " + " ".join(shlex.quote(str(part)) for part in command)
        if cwd:
            shell_command = f"cd {shlex.quote(cwd)} && {shell_command}"
        self._tmux("-f", "/dev/null", "new-session", "-d", "-s", "pane", "-x", str(width), "-y", str(height), shell_command)
        # The pane keeps what the program showed after it ended; its size is ours to set.
        self._tmux("set-option", "-t", "pane", "remain-on-exit", "on")
        self._tmux("set-option", "-g", "window-size", "manual")

    def _tmux(self, *args, check=True):
        result = subprocess.run(["tmux", "-L", self.server, *args], env=self.env, capture_output=True, text=True, timeout=30)
        if check and result.returncode != 0:
            raise RuntimeError(f"tmux {' '.join(args)}: {result.stderr.strip()}")
        return result.stdout

    def rows(self, history=True, joined=False):
        """The pane's rows as shown, top to bottom, with the rows scrolled off above when history;
        joined: a line the terminal wrapped onto several rows as the one line it was printed as."""
        output = self._tmux("capture-pane", "-p", "-t", "pane", *(["-S", "-"] if history else []), *(["-J"] if joined else []))
        rows = output.split("\n")
        while rows and rows[-1].strip() == "":
            rows.pop()
        return rows

    def width(self):
        return int(self._tmux("display-message", "-p", "-t", "pane", "#{pane_width}").strip())

    def resize(self, width, height=None):
        args = ["resize-window", "-t", "pane", "-x", str(width)]
        if height:
            args += ["-y", str(height)]
        self._tmux(*args)

    def send_keys(self, *keys):
        self._tmux("send-keys", "-t", "pane", *keys)

    def ended(self):
        return self._tmux("display-message", "-p", "-t", "pane", "#{pane_dead}").strip() == "1"

    def exit_status(self):
        status = self._tmux("display-message", "-p", "-t", "pane", "#{pane_dead_status}").strip()
        return int(status) if status else None

    def wait_until(self, condition, timeout):
        """Polls the pane until condition(rows) holds; the rows then, or AssertionError."""
        deadline = time.monotonic() + timeout
        while True:
            rows = self.rows()
            if condition(rows):
                return rows
            if time.monotonic() > deadline:
                raise AssertionError(f"the terminal never showed what was awaited within {timeout:.0f} s:\n" + "\n".join(rows))
            time.sleep(0.1)

    def close(self):
        self._tmux("kill-server", check=False)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
