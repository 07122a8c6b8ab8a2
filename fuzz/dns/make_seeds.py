#!/usr/bin/env python3
"""Writes fuzz seeds for dns_fuzz from the DNS captures: per capture, the attribute stream that
the DPI library delivers for each DNS message (header, query name, raw answers with their TTL and
CNAME targets), with a classify step after each response.

    fuzz/dns/make_seeds.py tests/fixtures/captures/dns_udp_tcp.pcap ... fuzz/dns/regression
"""
import os
import struct
import sys


def frames(path):
    with open(path, 'rb') as f:
        data = f.read()
    at = 24
    while at + 16 <= len(data):
        _, _, incl, _ = struct.unpack('<IIII', data[at:at + 16])
        yield data[at + 16:at + 16 + incl]
        at += 16 + incl


def dns_payloads(frame):
    ethertype = struct.unpack('!H', frame[12:14])[0]
    if ethertype == 0x0800:
        ihl = (frame[14] & 0x0F) * 4
        proto, l4 = frame[23], 14 + ihl
    elif ethertype == 0x86DD:
        proto, l4 = frame[20], 54
    else:
        return
    if proto == 17:
        sport, dport = struct.unpack('!HH', frame[l4:l4 + 4])
        if 53 in (sport, dport) or 5300 in (sport, dport):
            yield frame[l4 + 8:]
    elif proto == 6:
        sport, dport = struct.unpack('!HH', frame[l4:l4 + 4])
        offset = (frame[l4 + 12] >> 4) * 4
        body = frame[l4 + offset:]
        if (53 in (sport, dport) or 5300 in (sport, dport)) and len(body) > 2:
            yield body[2:]


def read_name(msg, at):
    labels, jumped, end = [], False, at
    for _ in range(64):
        n = msg[at]
        if n == 0:
            if not jumped:
                end = at + 1
            break
        if n >= 0xC0:
            if not jumped:
                end = at + 2
            at, jumped = ((n & 0x3F) << 8) | msg[at + 1], True
            continue
        labels.append(msg[at + 1:at + 1 + n].decode('latin-1'))
        at += 1 + n
    return '.'.join(labels), end


def record(op, value):
    return bytes([op]) + struct.pack('!H', len(value)) + value


def attributes(msg):
    out = b''
    response = msg[2] & 0x80
    out += record(2 if response else 0, msg[:12])
    qd, an = struct.unpack('!HH', msg[4:8])
    at = 12
    for _ in range(qd):
        name, at = read_name(msg, at)
        out += record(1, name.encode('latin-1'))
        at += 4
    for _ in range(an):
        start = at
        _, at = read_name(msg, at)
        rtype, _, ttl, rdlen = struct.unpack('!HHIH', msg[at:at + 10])
        rdata_at = at + 10
        at = rdata_at + rdlen
        out += record(3, msg[start:at])
        out += record(5, struct.pack('<I', ttl))
        if rtype == 5:
            target, _ = read_name(msg, rdata_at)
            out += record(4, target.encode('latin-1'))
    if response:
        out += record(7, b'')
    return out


def main():
    *captures, folder = sys.argv[1:]
    os.makedirs(folder, exist_ok=True)
    for capture in captures:
        stream = b''.join(attributes(p) for fr in frames(capture) for p in dns_payloads(fr))
        name = os.path.splitext(os.path.basename(capture))[0] + '.seed'
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(stream)
        print(name, len(stream))


if __name__ == '__main__':
    main()
