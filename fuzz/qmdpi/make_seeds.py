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
# Link types of the captures and the mode-4 byte that names them (0: Ethernet, mode 0 seeds).
LINK_BYTE = {1: 0, 113: 1, 276: 2, 101: 3}
# Captures whose TCP segments are out of order: their payloads also seed mode 3.
REORDERED = {"tls13_reordered", "tls12_1byte", "smb2_1byte"}


def link_type(path):
    with open(path, "rb") as f:
        head = f.read(24)
    magic = struct.unpack("<I", head[:4])[0]
    return struct.unpack(("<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">") + "I", head[20:24])[0]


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
    """(protocol 6/17, src port, dst port, payload, seq) of an untagged IPv4/IPv6 frame, or None
    (also for tunnels and anything cut short)."""
    try:
        return plain_payload(frame)
    except (struct.error, IndexError):
        return None


def plain_payload(frame):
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
        seq = struct.unpack(">I", frame[l4 + 4:l4 + 8])[0]
        return proto, sport, dport, frame[l4 + (frame[l4 + 12] >> 4) * 4:], seq
    if proto == 17:
        return proto, sport, dport, frame[l4 + 8:], 0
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
        link = LINK_BYTE.get(link_type(os.path.join(CAPTURES, name)))
        if link is None:
            continue
        with open(os.path.join(out, "seed_frames_" + base), "wb") as f:
            if link == 0:
                f.write(b"\x00" + b"".join(record(x) for x in fs))
            else:  # mode 4: each record names its link type
                f.write(b"\x04" + b"".join(record(bytes([link]) + x) for x in fs))
        if link != 0:
            continue
        recs, ordered, mode = [], [], 1
        server = None
        next_seq = {}
        for x in fs:
            p = payload(x)
            if p is None:
                continue
            proto, sport, dport, data, seq = p
            mode = 1 if proto == 6 else 2
            if server is None:
                server = dport if sport > dport else sport
            if not data:
                continue
            reverse = 1 if sport == server else 0
            recs.append(record(bytes([reverse]) + struct.pack(">H", server) + data))
            if proto == 6:
                # Mode 3 keeps the capture's own order: each segment's offset from where the
                # previous one of its direction ended.
                delta = (seq - next_seq.get(reverse, seq) + 0x8000) % (1 << 32) - 0x8000
                delta = max(-0x8000, min(0x7FFF, delta))
                next_seq[reverse] = seq + len(data)
                ordered.append(record(bytes([reverse]) + struct.pack(">Hh", server, delta) + data))
        if recs:
            with open(os.path.join(out, "seed_payloads_" + base), "wb") as f:
                f.write(bytes([mode]) + b"".join(recs))
        if ordered and base in REORDERED:
            with open(os.path.join(out, "seed_reordered_" + base), "wb") as f:
                f.write(b"\x03" + b"".join(ordered))


if __name__ == "__main__":
    main()
