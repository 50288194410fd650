#!/usr/bin/python3
"""Records two JACK output ports with python3-jack-client, from the moment they appear, into a raw
file of float32 stereo frames. Beside it, NAME.json: the rate, the frames recorded, the JACK frame
time of the first one, and whether every cycle followed the one before without a gap.

usage: jack_record.py OUT.f32 SECONDS PORT_PATTERN   (JACK_DEFAULT_SERVER names the server)"""

import ctypes
import json
import sys
import time

import jack
import numpy as np

out, seconds, pattern = sys.argv[1], float(sys.argv[2]), sys.argv[3]

client = jack.Client("velmorine-recorder", no_start_server=True)
# The microseconds of a frame time, for delays against another client's time stamps: this version
# of the module does not offer jack_frames_to_time, so it is called on the library directly.
libjack = ctypes.CDLL("libjack.so.0")
libjack.jack_frames_to_time.restype = ctypes.c_uint64
libjack.jack_frames_to_time.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
client_pointer = int(jack._ffi.cast("uintptr_t", client._ptr))
rate = client.samplerate
capacity = int(seconds * rate)
data = np.zeros((capacity, 2), dtype=np.float32)
state = {"pos": 0, "first": None, "first_us": None, "last": None, "gaps": 0, "started": False}
inputs = [client.inports.register("in_1"), client.inports.register("in_2")]


@client.set_process_callback
def process(frames):
    # Nothing but copies here: this runs in JACK's cycle.
    if not state["started"]:
        return
    now = client.last_frame_time
    if state["last"] is not None and now != state["last"] + frames:
        state["gaps"] += 1
    if state["first"] is None:
        state["first"] = now
        state["first_us"] = libjack.jack_frames_to_time(client_pointer, now)
    state["last"] = now
    p = state["pos"]
    n = min(frames, capacity - p)
    if n > 0:
        data[p:p + n, 0] = inputs[0].get_array()[:n]
        data[p:p + n, 1] = inputs[1].get_array()[:n]
        state["pos"] = p + n


client.activate()
deadline = time.monotonic() + seconds + 60.0
while time.monotonic() < deadline and state["pos"] < capacity:
    if not state["started"]:
        ports = client.get_ports(pattern, is_output=True, is_audio=True)
        if len(ports) >= 2:
            client.connect(ports[0], inputs[0])
            client.connect(ports[1], inputs[1])
            state["started"] = True
    time.sleep(0.005)

client.deactivate()
client.close()
data[:state["pos"]].tofile(out)
with open(out + ".json", "w") as f:
    json.dump({"rate": rate, "frames": state["pos"], "first_frame_time": state["first"],
               "first_time_us": state["first_us"], "cycle_gaps": state["gaps"]}, f)
