#!/usr/bin/python3
"""velmorine-listen --play measured through a real JACK server (as tests/play/play_test.py runs it),
beside the simplest player run in the same way: a plain FIFO that plays the packets as they come,
one frame for one, with no resampler (the listener's VELMORINE_PLAYER_PLAIN_FIFO=1).

For each: the delay from the plug-in's input to the JACK output (p50, p99) against the 20 ms
target, the listener's CPU time per second of playback, and over SECONDS of a stream 300 ppm fast:
the underruns and overruns, and for the player its lock time and steady-state error.

usage: play_bench.py LISTEN HOST [--seconds S] [--json FILE]"""

import argparse
import json
import os
import re
import shutil
import sys
import tempfile
import time

import numpy as np
from velmorine_test.jack_server import JackServer, PlaySession

DEVIATION_PPM = 300.0
BOUND_S = 30.0   # how long any step may take beyond the stream's own length before the run is stopped


def delays_ms(x, rate, first_us, host_us, deviation):
    """The delay of the stream at every 10 ms of the playback. The host plays its ramp, in which
    sample n is (n + 1) / 2^23: each played sample says which stream frame it is, resampled or not.
    Stretches that do not rise by one frame per frame (fades, silence) are left out."""
    step = 1.0 / 8388608.0
    out = []
    for i in range(480, len(x) - 1, 480):
        slope = (x[i + 1] - x[i - 1]) / 2
        if x[i] <= 0.0 or abs(slope / step - 1.0) > 0.01:
            continue
        frame = x[i] / step - 1.0
        processed_us = host_us + frame / rate / (1.0 + deviation) * 1e6
        out.append((first_us + i / rate * 1e6 - processed_us) / 1000.0)
    return np.array(out)


def wait_for_listener(run, host, server, bound_s):
    """The listener's resource usage once it has ended by itself; a run that does not end within
    the bound is stopped and reported with what each of its programs said."""
    deadline = time.monotonic() + bound_s
    while True:
        pid, status, usage = os.wait4(run.listener.pid, os.WNOHANG)
        if pid:
            run.listener.returncode = os.waitstatus_to_exitcode(status)
            return usage
        if time.monotonic() > deadline:
            break
        time.sleep(0.1)
    run.stop()
    host.kill()
    host_out = host.communicate()[0]
    sys.exit(f"the listener did not end within {bound_s:.0f} s; it said:\n"
             + "\n".join(line for _, line in run.lines[-30:])
             + "\nthe host said:\n" + host_out[-3000:] + "\njackd said:\n" + server.output())


def run_once(listen, host, seconds, plain):
    work = tempfile.mkdtemp(prefix="velmorine-play-bench-")
    server = JackServer(48000)
    if plain:
        server.env["VELMORINE_PLAYER_PLAIN_FIFO"] = "1"
    try:
        run = PlaySession(server, work, seconds + 1, ["--seconds", seconds], listen, host)
        h = run.host("--signal", "ramp", "--seconds", seconds + 5, "--block", 16, "--clock-ppm", str(DEVIATION_PPM), wait=False)
        usage = wait_for_listener(run, h, server, seconds + BOUND_S)
        x, facts = run.finish(timeout=BOUND_S)
        host_out = h.communicate(timeout=BOUND_S)[0]
        m = re.search(r"JACK time (\d+) us", host_out)
        statuses = run.statuses()
        d = delays_ms(x[:, 0], 48000, facts["first_time_us"], int(m.group(1)), DEVIATION_PPM * 1e-6) if m else np.array([])
        cpu = usage.ru_utime + usage.ru_stime
        result = {
            "player": "plain FIFO" if plain else "resampling player",
            "delay_p50_ms": float(np.percentile(d, 50)) if len(d) else None,
            "delay_p99_ms": float(np.percentile(d, 99)) if len(d) else None,
            "cpu_ms_per_s": cpu / seconds * 1000.0,
            "underruns": statuses[-1][3] if statuses else None,
            "overruns": statuses[-1][4] if statuses else None,
        }
        if not plain and statuses:
            start = statuses[0][0]
            ppm = [(t - start, p) for t, _, p, _, _ in statuses]
            lock = None
            for i, (t, _) in enumerate(ppm):
                if all(abs(p - DEVIATION_PPM) < 20.0 for _, p in ppm[i:]):
                    lock = t
                    break
            after = [p for t, p in ppm if lock is not None and t >= lock]
            result["lock_s"] = lock
            result["steady_error_ppm"] = float(np.mean([abs(p - DEVIATION_PPM) for p in after])) if after else None
        return result
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("listen")
    parser.add_argument("host")
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--json")
    a = parser.parse_args()
    results = [run_once(a.listen, a.host, a.seconds, plain) for plain in (False, True)]

    def f(v, digits=1):
        return "-" if v is None else f"{v:.{digits}f}"

    print(f"--play over {a.seconds:.0f} s of a stream {DEVIATION_PPM:.0f} ppm fast, JACK dummy server at 48000 Hz, target 20 ms")
    print("| player | delay p50 ms | delay p99 ms | CPU ms per s | underruns | overruns | lock s | steady error ppm |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for r in results:
        print(f"| {r['player']} | {f(r['delay_p50_ms'])} | {f(r['delay_p99_ms'])} | {f(r['cpu_ms_per_s'], 2)} | "
              f"{r['underruns']} | {r['overruns']} | {f(r.get('lock_s'), 0)} | {f(r.get('steady_error_ppm'))} |")
    if a.json:
        with open(a.json, "w") as out:
            json.dump(results, out, indent=2)


if __name__ == "__main__":
    main()
