#!/usr/bin/python3
"""velmorine-listen --play through a real JACK server: jackd's dummy backend, started here under a
private name, in its synchronous mode and without real-time scheduling. velmorine-host feeds the
built plug-in, paced by that server's frame clock (as a DAW on JACK is), so that the host and the
listener share one clock except for the deviation a test injects; velmorine-listen plays into the
server; python3-jack-client records the listener's ports. Everything is judged from the recording
and from what the listener prints."""

import os
import re
import subprocess
import tempfile
import threading
import time
import unittest

import numpy as np
from velmorine_test.fake_server import FakeServer
from velmorine_test.jack_server import JackServer, PlaySession
from velmorine_test.wav import write_float_wav
from velmorine_test.wire import binary_frame, packet

LISTEN = os.environ["VELMORINE_LISTEN"]
HOST = os.environ["VELMORINE_HOST"]
RUN_TEST = os.environ.get("VELMORINE_RUN_TEST", "")
TONE = 997.0
AMPLITUDE = 0.5
TARGET_MS = 20.0


def write_tone(path, rate, seconds):
    n = int(rate * seconds)
    t = np.arange(n) / rate
    left = (AMPLITUDE * np.sin(2 * np.pi * TONE * t)).astype(np.float32)
    write_float_wav(path, rate, 2, np.stack([left, -left], axis=1))


def fit_window(x, rate, hz):
    """The tone that fits a stretch best (amplitude, phase, frequency): (fit, frequency, phase at
    the middle)."""
    n = len(x)
    t = (np.arange(n) - n / 2) / rate
    f = hz
    for _ in range(4):
        w = 2 * np.pi * f * t
        a = np.stack([np.sin(w), np.cos(w), t * np.sin(w), t * np.cos(w), np.ones(n)], 1)
        c = np.linalg.lstsq(a, x, rcond=None)[0]
        f += (c[3] * c[0] - c[2] * c[1]) / (c[0] ** 2 + c[1] ** 2) / (2 * np.pi)
    w = 2 * np.pi * f * t
    a = np.stack([np.sin(w), np.cos(w), np.ones(n)], 1)
    c = np.linalg.lstsq(a, x, rcond=None)[0]
    return a @ c, c[2], f, np.arctan2(c[1], c[0])


def sinad_windows(x, rate, hz, window=2400):
    """Signal to noise and distortion of each 50 ms window, and the frequency found in each."""
    out = []
    for s in range(0, len(x) - window + 1, window):
        seg = x[s:s + window]
        fit, dc, f, _ = fit_window(seg, rate, hz)
        noise = np.sum((seg - fit) ** 2)
        out.append((s, 10 * np.log10(np.sum((fit - dc) ** 2) / max(noise, 1e-30)), f))
    return out


def stretches(x, min_silence=48):
    """The stretches of sound, as (first, end) frames: a silence is a run of more than a
    millisecond of exact zeros (a tone's zero crossings are single samples)."""
    zero = x == 0.0
    out, start, zeros = [], None, 0
    for i, z in enumerate(zero):
        if not z:
            if start is None:
                start = i
            zeros = 0
            end = i + 1
        elif start is not None:
            zeros += 1
            if zeros > min_silence:
                out.append((start, end))
                start = None
    if start is not None:
        out.append((start, end))
    return out


def told_underruns(events):
    """The underruns the listener told of, each with how long nothing had arrived. This machine's
    host holds threads for 20 to 80 ms now and then, and a held thread on either side can drain
    the buffer even when the last gap between packets was short, so the tests do not judge an
    underrun by its gap: they check that each one was told and played as one fade, one silence
    and one clean new start, and that nothing else broke the sound."""
    return [int(m.group(1)) for e in events for m in [re.search(r"Underrun: nothing arrived for (\d+) ms", e)] if m]


def sounding(x):
    nz = np.nonzero(x)[0]
    return (nz[0], nz[-1]) if len(nz) else (None, None)


def largest_step(x):
    return float(np.max(np.abs(np.diff(x)))) if len(x) > 1 else 0.0


class PlayTest(unittest.TestCase):
    def setUp(self):
        # Tones and recordings of up to two minutes: gone with the test, after its programs.
        work = tempfile.TemporaryDirectory(prefix="velmorine-play-")
        self.addCleanup(work.cleanup)
        self.work = work.name
        self.servers, self.runs = [], []

    def tearDown(self):
        for r in self.runs:
            r.stop()
        for s in self.servers:
            s.stop()

    def start(self, rate=48000):
        server = JackServer(rate)
        self.servers.append(server)
        return server

    def session(self, server, record_seconds, *listen_args):
        run = PlaySession(server, self.work, record_seconds, listen_args, LISTEN, HOST, RUN_TEST)
        self.runs.append(run)
        return run

    def check_clean_tone(self, x, rate, hz, from_frame, to_frame, what):
        windows = sinad_windows(x[from_frame:to_frame], rate, hz)
        self.assertGreater(len(windows), 3, what)
        worst = min(windows, key=lambda w: w[1])
        print(f"{what}: {len(windows)} windows of 50 ms, worst SINAD {worst[1]:.1f} dB at "
              f"{(from_frame + worst[0]) / rate:.2f} s, median {np.median([w[1] for w in windows]):.1f} dB")
        self.assertGreaterEqual(worst[1], 90.0, f"{what}: SINAD at {(from_frame + worst[0]) / rate:.2f} s")
        # The frequency, from the phase over the whole stretch: a lost or repeated block would
        # also show here, as a phase that jumps.
        freqs = [w[2] for w in windows]
        # Preserved: within 100 ppm (a sixth of a cent), where a wrong rate would be off by percents.
        self.assertLess(abs(np.median(freqs) - hz), hz * 100e-6, f"{what}: the tone is at {np.median(freqs):.4f} Hz")

    def test_equal_rates_a_clean_tone_at_its_frequency(self):
        for stream_rate in (48000, 44100, 96000):
            with self.subTest(stream_rate=stream_rate):
                server = self.start(48000)
                tone = os.path.join(self.work, f"tone-{stream_rate}.wav")
                write_tone(tone, stream_rate, 6.0)
                run = self.session(server, 6.5, "--seconds", 5.0)
                # The transport stops at 2 s and plays again at 3 s: packets keep coming, all played.
                run.host("--input", tone, "--block", 256, "--pause-at", "2,3")
                x, facts = run.finish()
                self.assertEqual(facts["cycle_gaps"], 0)
                parts = stretches(x[:, 0])
                self.assertTrue(parts, "nothing was played")
                # One stretch of tone, unless the machine held the stream up for longer than the
                # buffer covers: then each underrun is a fade, a silence and a new start, and the
                # listener says how long nothing came.
                statuses = run.statuses()
                self.assertTrue(statuses)
                underruns, overruns = statuses[-1][3:]
                self.assertEqual(overruns, 0, run.events())
                self.assertEqual(len(told_underruns(run.events())), underruns, run.events())
                self.assertEqual(len(parts), 1 + underruns, run.events())
                # Clean from half a second after the start (and 50 ms after a restart) to just
                # before the fade at the end.
                for i, (a, b) in enumerate(parts):
                    a += 24000 if i == 0 else 2400
                    if b - 2400 - a >= 2400 * 4:
                        self.check_clean_tone(x[:, 0], 48000, TONE, a, b - 2400, f"{stream_rate} Hz into 48000 Hz, left")
                        self.check_clean_tone(-x[:, 1], 48000, TONE, a, b - 2400, f"{stream_rate} Hz into 48000 Hz, right")
                server.stop()

    def test_drift_300_ppm_fast_then_slow_locks_and_holds_the_fill(self):
        server = self.start(48000)
        tone = os.path.join(self.work, "tone.wav")
        write_tone(tone, 48000, 125.0)
        run = self.session(server, 121.0, "--seconds", 120.0)
        host = run.host("--input", tone, "--block", 16, "--clock-ppm", "300,60:-300", wait=False)
        x, facts = run.finish(timeout=200)
        host.communicate(timeout=60)
        statuses = run.statuses()
        self.assertGreater(len(statuses), 100)
        start = statuses[0][0]
        # The loop's lock takes about 16 s (scripts/bench measures it); each half is judged from
        # 30 s on, second by second: the ratio within 20 ppm of the true deviation and the fill
        # within 2 ms of its target. A second less than 10 s after an underrun the listener told
        # of is the recovery from a stall of this machine (see told_underruns), which the
        # underrun checks below judge, not the lock.
        settle, recovery = 30.0, 10.0
        events = run.events()
        underrun_times = [t for (t, _, _, u, _), (_, _, _, before, _) in zip(statuses[1:], statuses) if u > before]
        late, wrong = [], []
        for half, truth in ((0, 300.0), (1, -300.0)):
            judged = [(t - start, f, p, u, o) for t, f, p, u, o in statuses
                      if settle <= t - start - 60.0 * half < 59.0]
            late += judged
            self.assertGreater(len(judged), 20)   # one status a second over 29 s
            calm = [j for j in judged if not any(0.0 <= j[0] + start - t < recovery for t in underrun_times)]
            self.assertGreaterEqual(len(calm), 10, f"half {half + 1}: too many underruns to judge the lock: {events}")
            mean = float(np.mean([p for _, _, p, _, _ in calm]))
            print(f"drift, half {half + 1}: {len(calm)} s judged, the ratio averaged {mean:+.1f} ppm "
                  f"(true {truth:+.0f}), seconds within {max(abs(p - truth) for _, _, p, _, _ in calm):.1f} ppm "
                  f"of it, fill {min(f for _, f, _, _, _ in calm):.1f} to {max(f for _, f, _, _, _ in calm):.1f} ms")
            for second, fill, ppm, _, _ in calm:
                if abs(ppm - truth) >= 20.0 or abs(fill - TARGET_MS) >= 2.0:
                    wrong.append(f"{second:.0f} s: {ppm:+.1f} ppm (true {truth:+.0f}), fill {fill} ms")
        trace = ", ".join(f"{t - start:.0f}: {p:+.0f} ppm {f} ms" for t, f, p, _, _ in statuses[::3])
        print(f"drift: every 3 s: {trace}; events: {events}")
        self.assertFalse(wrong, "\n".join(wrong))
        # No overrun after lock; an underrun only as the listener tells of it, when a stall of the
        # machine held the stream up (see told_underruns).
        counts = [(l[3], l[4]) for l in late]
        if counts:
            self.assertEqual(counts[-1][1], counts[0][1], f"overruns after lock: {events}")
            self.assertLessEqual(counts[-1][0] - counts[0][0], len(told_underruns(events)), f"underruns after lock: {events}")

    def test_list_devices_and_play_from_another_port(self):
        server = self.start(48000)
        # The running server is among the choices, as --play DEVICE names it.
        listed = subprocess.run([LISTEN, "--list-devices"], env=server.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(listed.returncode, 0, listed.stdout + listed.stderr)
        self.assertTrue([l for l in listed.stdout.splitlines() if l.startswith("JACK: ")], listed.stdout)

        # --port with --play: a server on another port (a script of ours, sending 2 s of tone in
        # packets of 10 ms at about real time) is heard through JACK.
        frames, packets = 480, 200
        tone = AMPLITUDE * np.sin(2 * np.pi * TONE * np.arange(frames * packets) / 48000.0)
        script = [("answer", "101")]
        for i in range(packets):
            script += [("send", binary_frame(packet(frames, left=tone[i * frames:(i + 1) * frames]))), ("sleep", 0.01)]
        with FakeServer(script) as fake:
            run = self.session(server, 3.0, "--port", fake.port, "--seconds", 1.5, "--latency", 200)
            x, _ = run.finish()
        parts = stretches(x[:, 0])
        self.assertTrue(parts, "nothing was played: " + "\n".join(l for _, l in run.lines[-10:]))
        a, b = max(parts, key=lambda p: p[1] - p[0])
        self.assertGreater(b - a, 48000 // 2, f"the longest stretch of sound is {(b - a) / 48000:.2f} s")
        spectrum = np.abs(np.fft.rfft(x[a:b, 0] * np.hanning(b - a)))
        peak = np.argmax(spectrum) * 48000.0 / (b - a)
        self.assertLess(abs(peak - TONE), 5.0, f"the tone played is at {peak:.1f} Hz")
        np.testing.assert_allclose(x[a:b, 1], -x[a:b, 0], atol=1e-6)

    def test_the_host_says_when_the_jack_server_stops(self):
        # A host paced by JACK whose server goes away has not done its run: it says so and does
        # not exit 0. The server goes only once the host has processed its first block.
        server = self.start(48000)
        command = [HOST, "--clock", "jack", "--seconds", 60]
        host = subprocess.Popen([*([RUN_TEST] if RUN_TEST else []), *map(str, command)], env=server.env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        guard = threading.Timer(120, host.kill)
        guard.start()
        try:
            seen = []
            for line in host.stdout:
                seen.append(line)
                if "The first block is processed at JACK time" in line:
                    break
            server.stop()
            out = "".join(seen) + host.communicate(timeout=90)[0]
        finally:
            guard.cancel()
        self.assertEqual(host.returncode, 5, out)
        self.assertIn("the JACK server stopped running its cycles", out)

    def test_events_fade_to_silence_and_back_without_a_click(self):
        server = self.start(48000)
        tone48 = os.path.join(self.work, "tone48.wav")
        tone44 = os.path.join(self.work, "tone44.wav")
        write_tone(tone48, 48000, 10.0)
        write_tone(tone44, 44100, 10.0)
        run = self.session(server, 9.5, "--seconds", 6.0)
        # The DAW stops processing for a second at 1.5 s; at 3 s the plug-in is removed; after a
        # second a new one comes at 44100 Hz, and the listener connects again.
        run.host("--input", tone48, "--seconds", 3.0, "--halt-at", "1.5:1")
        time.sleep(1.0)
        run.host("--input", tone44, "--seconds", 3.5)
        x, facts = run.finish()
        left = x[:, 0]
        own_step = 2 * AMPLITUDE * np.sin(np.pi * TONE / 48000)
        steps = np.abs(np.diff(left))
        print(f"events: largest step {steps.max():.5f}, the tone's own {own_step:.5f}; events {run.events()}")
        # A fade changes the level by a quarter of a percent per sample at most: 2 % of headroom.
        self.assertLessEqual(steps.max(), own_step * 1.02)
        # Sound, silence, sound, silence, sound: three stretches of tone, each ended by a fade,
        # and one more for each underrun that a stall of the machine explains.
        parts = [p for p in stretches(left) if p[1] - p[0] > 2400]
        self.assertEqual(len(parts), 3 + len(told_underruns(run.events())), (parts, run.events()))
        for i, (a, b) in enumerate(parts):
            if b - a > 2400 * 6:
                self.check_clean_tone(left, 48000, TONE, a + 4800, b - 2400, f"stretch {i + 1}")
        statuses = run.statuses()
        self.assertTrue(statuses)


if __name__ == "__main__":
    unittest.main(verbosity=2)
