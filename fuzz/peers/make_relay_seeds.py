#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_relay_datagram: sessions in which both sides of a pair
learn themselves with probes, the hold ends and traffic passes, with strangers between."""
import os
import struct
import sys

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "corpus", "relay_datagram")
os.makedirs(out, exist_ok=True)


def header(hold_byte, now):
    # max_pairs, per-IP, hold, unlearned, idle; lifetime, rate, burst; the clock's start
    return bytes([2, 2, hold_byte, 50, 50]) + struct.pack("<HHHI", 60000, 20000, 4000, now)


def probe(side, kind=0, right_attempt=True):
    return bytes([3 | (side << 3), 1 if right_attempt else 0, kind])


def raw(side, payload, how=0):  # how 0: from the side, 1: its IP at another port, 2: a stranger
    return bytes([how | (side << 3)]) + struct.pack("<H", len(payload)) + payload


def wait(ms):
    return bytes([4]) + struct.pack("<H", ms)


traffic = bytes([0x84]) + bytes(range(40))
session = (probe(0) + probe(1) + probe(2) + wait(1) + probe(1, 1) + raw(0, traffic) + raw(1, traffic)
           + raw(0, traffic, 1) + raw(1, traffic, 2) + probe(3, 0, False) + probe(3) + raw(2, traffic)
           + raw(3, traffic) + wait(3000) + raw(0, traffic) + wait(60000) + bytes([5, 0]) + bytes([5 | 32, 0])
           + probe(0) + probe(1) + wait(10) + raw(1, traffic))
seeds = {
    "no_hold": header(0, 1000) + session,
    "held": header(20, 1000) + session,
    "clock_wrap": header(20, 0xFFFFFF00) + session,
    "flood": header(0, 5) + probe(0) + probe(1) + b"".join(raw(0, bytes(300)) for _ in range(20)),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
