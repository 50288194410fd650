"""WAV files read and written independently of the tools' own code: 32-bit float only, the one
format the tools record."""

import struct


def chunks(data, path="the file"):
    """{chunk id: (offset of its body, size)} of a RIFF WAVE file's bytes."""
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE", f"{path} is not a WAV file"
    found, pos = {}, 12
    while pos + 8 <= len(data):
        size = struct.unpack_from("<I", data, pos + 4)[0]
        found.setdefault(data[pos:pos + 4], (pos + 8, size))
        pos += 8 + size + (size & 1)
    return found


def data_bytes(data, path="the file"):
    """The sample bytes of a WAV file's data chunk."""
    found = chunks(data, path)
    assert b"data" in found, f"{path} has no data chunk"
    at, size = found[b"data"]
    return data[at:at + size]


def read_wav(path):
    """(rate, frames as 8-byte strings, header facts) of a 32-bit float stereo WAV file."""
    with open(path, "rb") as f:
        data = f.read()
    found = chunks(data, path)
    facts = {"riff_size": struct.unpack_from("<I", data, 4)[0], "file_size": len(data)}
    assert b"fmt " in found and b"data" in found, f"{path} has no audio"
    at, facts["fmt_size"] = found[b"fmt "]
    fmt, channels, rate = struct.unpack_from("<HHI", data, at)
    bits = struct.unpack_from("<H", data, at + 14)[0]
    assert (fmt, channels, bits) == (3, 2, 32), f"{path} is not 32-bit float stereo"
    if b"fact" in found:
        facts["fact_frames"] = struct.unpack_from("<I", data, found[b"fact"][0])[0]
    at, facts["data_size"] = found[b"data"]
    body = data[at:at + facts["data_size"]]
    return rate, [body[i:i + 8] for i in range(0, len(body) - len(body) % 8, 8)], facts


def read_float_stereo(path):
    rate, frames, _ = read_wav(path)
    return rate, frames


def write_float_wav(path, rate, channels, samples):
    """Interleaved samples (floats, or a numpy array of any shape) as a 32-bit float WAV file."""
    if hasattr(samples, "astype"):
        data = samples.astype("<f4").tobytes()
    else:
        data = struct.pack(f"<{len(samples)}f", *samples)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt "
                + struct.pack("<IHHIIHH", 16, 3, channels, rate, rate * 4 * channels, 4 * channels, 32))
        f.write(b"data" + struct.pack("<I", len(data)) + data)
