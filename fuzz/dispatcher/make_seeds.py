#!/usr/bin/env python3
"""Writes the seed inputs of dispatcher_fuzz into regression/ (run from this folder).

Each seed is a list of records [selector][op][key length][key][body length, 2 bytes][body] with
protobuf bodies encoded here by hand, so that no generated code is needed.
"""
import os
import struct


def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def field(num, wire, payload):
    key = varint(num << 3 | wire)
    if wire == 0:
        return key + varint(payload)
    return key + varint(len(payload)) + payload


def uuid(left, right):
    return field(1, 0, left) + field(2, 0, right)


def profile(left, right, values, generation, key=b"FQDN"):
    attr = field(1, 2, key)
    for vid, text in values:
        attr += field(2, 2, field(1, 2, text) + field(2, 0, vid))
    return field(1, 2, uuid(left, right)) + field(2, 2, attr) + field(3, 0, generation)


def toggle(left, right, enabled):
    return field(1, 2, uuid(left, right)) + field(2, 2, field(1, 0, 4) + field(2, 0, enabled))


def numbered(left, right, number):
    return field(1, 2, uuid(left, right)) + field(2, 0, number)


BARRIER, PROFILE, TOGGLE, LCP = 0, 1, 2, 3


def record(selector, op, key, body):
    return bytes([selector, op, len(key)]) + key + struct.pack(">H", len(body)) + body


SEEDS = {
    "seed_profile_set_clear": record(PROFILE, 1, uuid(1, 2), profile(1, 2, [(7, b"*.example.com"), (8, b"www.example.org")], 3))
    + record(PROFILE, 2, uuid(1, 2), profile(1, 2, [(7, b"*.example.com")], 3)),
    "seed_toggle_barrier_lcp": record(TOGGLE, 1, uuid(5, 6), toggle(5, 6, 1))
    + record(BARRIER, 1, uuid(0, 0), numbered(0, 0, 5))
    + record(LCP, 1, uuid(0, 0), numbered(0, 0, 9))
    + record(TOGGLE, 2, uuid(5, 6), toggle(5, 6, 1)),
    "seed_ids_and_bad_values": record(PROFILE, 1, uuid(3, 4), profile(3, 4, [(1, b"a*.b"), (2, b"x.*.y")], 1))
    + record(PROFILE, 1, uuid(3, 4), profile(3, 4, [(1, b"ids.example")], 1, b"IDS")),
    "seed_broken_barrier": record(PROFILE, 1, uuid(1, 1), profile(1, 1, [(3, b"*.*.z")], 2))
    + record(BARRIER, 1, b"", b"\xff\xff\xff")
    + record(PROFILE, 1, uuid(2, 2), profile(2, 2, [(4, b"after.example")], 2)),
}

os.makedirs("regression", exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join("regression", name), "wb") as f:
        f.write(data)
