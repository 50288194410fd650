"""A private JACK server (jackd's dummy backend) and a session that plays velmorine-listen into it
while a recorder of ours (jack_record.py, python3-jack-client) records what comes out."""

import contextlib
import glob
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import uuid

import numpy as np

from velmorine_test.processes import LineReader

RECORDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "jack_record.py")


class JackServer:
    def __init__(self, rate):
        # A name never used before: jackd keeps its semaphores in /dev/shm under the server's name,
        # and a new server that met an old one's (a process id used again, a case run again) would
        # start with their counts and fall out of step with its clients.
        self.name = f"velmorine-play-{os.getpid()}-{rate}-{uuid.uuid4().hex[:12]}"
        # JACK_NO_START_SERVER: a client that comes too early must not start a server of its own.
        self.env = dict(os.environ, JACK_DEFAULT_SERVER=self.name, JACK_NO_AUDIO_RESERVATION="1", JACK_NO_START_SERVER="1")
        self.log = tempfile.TemporaryFile()
        # -r: no real-time scheduling; -S: synchronous, so that clients stay in step at stalls.
        self.process = subprocess.Popen(["jackd", "-n", self.name, "-r", "-S", "-t", "2000", "-d", "dummy",
                                         "-r", str(rate), "-p", "256", "-C", "2", "-P", "2"],
                                        stdout=self.log, stderr=subprocess.STDOUT, env=self.env)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                if subprocess.run(["jack_lsp"], env=self.env, capture_output=True, timeout=5).returncode == 0:
                    return
            except subprocess.TimeoutExpired:
                pass
            time.sleep(0.1)
        self.stop()
        raise RuntimeError("jackd did not start")

    def client_environment(self):
        """What a client needs to reach this server and no other."""
        return {name: self.env[name] for name in ("JACK_DEFAULT_SERVER", "JACK_NO_AUDIO_RESERVATION", "JACK_NO_START_SERVER")}

    def output(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")[-3000:]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        # What jackd leaves in /dev/shm under this server's name goes with it.
        for path in glob.glob(f"/dev/shm/jack_sem.*_{self.name}_*") + glob.glob(f"/dev/shm/jack_{self.name}_*"):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(path)


class PlaySession:
    """One session: the recorder, velmorine-listen --play and one or more hosts in turn. listen and
    host are the programs; run_test, when given, wraps each host (it needs a display)."""

    def __init__(self, server, work, record_seconds, listen_args, listen, host, run_test=""):
        self.server, self.work = server, work
        self.host_program, self.run_test = host, run_test
        self.recording = os.path.join(work, "played.f32")
        self.recorder = subprocess.Popen([sys.executable, RECORDER, self.recording,
                                          str(record_seconds), "velmorine-listen:out_"], env=server.env)
        self.hosts = []
        self.listener = subprocess.Popen([listen, "--play", "--reconnect", *map(str, listen_args)], env=server.env,
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.reader = LineReader(self.listener.stdout)
        # (time, line) of what the listener printed, as it comes.
        self.lines = self.reader.lines

    def host(self, *args, wait=True):
        command = [self.host_program, "--clock", "jack", *map(str, args)]
        if self.run_test:
            command = [self.run_test, *command]
        process = subprocess.Popen(command, env=self.server.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.hosts.append(process)
        if wait:
            out = process.communicate(timeout=600)[0]
            assert process.returncode == 0, out + "\njackd said:\n" + self.server.output()
        return process

    def finish(self, timeout=60):
        try:
            self.listener.wait(timeout)
            self.reader.join(5)
            self.recorder.wait(timeout)
        except subprocess.TimeoutExpired:
            self.stop()
            raise AssertionError("the run did not end; the listener said:\n" + "\n".join(l for _, l in self.lines[-30:])
                                 + "\njackd said:\n" + self.server.output())
        with open(self.recording + ".json") as f:
            facts = json.load(f)
        played = np.fromfile(self.recording, dtype=np.float32).reshape(-1, 2).astype(float)
        return played, facts

    def statuses(self):
        """The listener's status lines, one a second: (time, fill ms, deviation ppm, underruns, overruns)."""
        out = []
        for t, line in self.lines:
            m = re.search(r"fill ([-0-9.]+)/[0-9]+ ms  clock ([-+0-9.]+) ppm.*underruns (\d+)  overruns (\d+)", line)
            if m:
                out.append((t, float(m.group(1)), float(m.group(2)), int(m.group(3)), int(m.group(4))))
        return out

    def events(self):
        return [line for _, line in self.lines if line.startswith(("Underrun", "Overrun", "The stream's clock"))]

    def stop(self):
        for p in (self.listener, self.recorder, *self.hosts):
            if p.poll() is None:
                p.kill()
                p.wait()
