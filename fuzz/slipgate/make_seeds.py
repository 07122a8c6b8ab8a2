#!/usr/bin/env python3
"""Writes the fuzz seeds from the recorded captures: each capture's first frames as Ethernet
records, and the same frames re-framed as raw IP, Linux cooked (v1, v2) and BSD loopback."""
import pathlib
import struct
import sys

root = pathlib.Path(__file__).resolve().parents[2]
captures = root / "tests" / "fixtures" / "captures"
out = pathlib.Path(__file__).resolve().parent / "regression"

# Indexes into the target's link-type table.
ETHERNET, SLL, SLL2, RAW, NULL = 0, 1, 2, 3, 7


def frames(path, limit=24):
    data = path.read_bytes()
    magic = struct.unpack("<I", data[:4])[0]
    if magic not in (0xA1B2C3D4, 0xA1B23C4D):
        return []
    linktype = struct.unpack("<I", data[20:24])[0]
    if linktype != 1:
        return []
    pos, result = 24, []
    while pos + 16 <= len(data) and len(result) < limit:
        caplen = struct.unpack("<I", data[pos + 8:pos + 12])[0]
        result.append(data[pos + 16:pos + 16 + caplen])
        pos += 16 + caplen
    return result


def record(kind, body):
    body = body[:65535]
    return struct.pack("<BBH", kind, 255, len(body)) + body


def reframe(kind, frame):
    ethertype, ip = frame[12:14], frame[14:]
    if kind == RAW:
        return ip
    if kind == SLL:
        return struct.pack(">HHH", 0, 1, 6) + frame[6:12] + b"\0\0" + ethertype + ip
    if kind == SLL2:
        return ethertype + b"\0\0" + struct.pack(">IHBB", 2, 1, 0, 6) + frame[6:12] + b"\0\0" + ip
    family = 2 if ethertype == b"\x08\x00" else 10
    return struct.pack("<I", family) + ip


def main():
    for path in sorted(captures.glob("*.pcap")):
        fs = frames(path)
        if not fs:
            continue
        for kind, name in ((ETHERNET, "eth"), (RAW, "raw"), (SLL, "sll"), (SLL2, "sll2"),
                           (NULL, "null")):
            seed = b"".join(record(kind, f if kind == ETHERNET else reframe(kind, f)) for f in fs)
            (out / f"seed_{name}_{path.stem}").write_bytes(seed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
