#!/usr/bin/env python3
"""Writes the fuzzer's seed inputs (regression/seed_*) from the recorded captures.

    fuzz/qmdpi/make_seeds.py

Each capture gives a frame-mode seed (its frames as records) and a payload-mode seed (its TCP
or UDP payloads with direction and server port), in the input format of qmdpi_fuzz.cc.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CAPTURES = os.path.join(HERE, "..", "..", "tests", "fixtures", "captures")
MAX_FRAMES = 40


def frames(path):
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    off = 24
    while off + 16 <= len(data):
        _, _, incl, _ = struct.unpack(endian + "IIII", data[off:off + 16])
        off += 16
        yield data[off:off + incl]
        off += incl


def payload(frame):
    """(protocol 6/17, src port, dst port, payload) of an untagged IPv4/IPv6 frame, or None."""
    etype = struct.unpack(">H", frame[12:14])[0]
    if etype == 0x0800:
        ihl = (frame[14] & 0x0F) * 4
        proto, l4 = frame[23], 14 + ihl
    elif etype == 0x86DD:
        proto, l4 = frame[20], 54
    else:
        return None
    sport, dport = struct.unpack(">HH", frame[l4:l4 + 4])
    if proto == 6:
        return proto, sport, dport, frame[l4 + (frame[l4 + 12] >> 4) * 4:]
    if proto == 17:
        return proto, sport, dport, frame[l4 + 8:]
    return None


def record(data):
    return struct.pack("<H", len(data)) + data


def main():
    out = os.path.join(HERE, "regression")
    os.makedirs(out, exist_ok=True)
    for name in sorted(os.listdir(CAPTURES)):
        if not name.endswith(".pcap"):
            continue
        base = name[:-5]
        fs = list(frames(os.path.join(CAPTURES, name)))[:MAX_FRAMES]
        with open(os.path.join(out, "seed_frames_" + base), "wb") as f:
            f.write(b"\x00" + b"".join(record(x) for x in fs))
        recs, mode = [], 1
        server = None
        for x in fs:
            p = payload(x)
            if p is None:
                continue
            proto, sport, dport, data = p
            mode = 1 if proto == 6 else 2
            if server is None:
                server = dport if sport > dport else sport
            if not data:
                continue
            reverse = 1 if sport == server else 0
            recs.append(record(bytes([reverse]) + struct.pack(">H", server) + data))
        if recs:
            with open(os.path.join(out, "seed_payloads_" + base), "wb") as f:
                f.write(bytes([mode]) + b"".join(recs))


if __name__ == "__main__":
    main()
