#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_peer_cores: whole sessions of a client with the DVR, of the
DVR with its server, and of two peers with the rendezvous server."""
import os
import struct
import sys

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "corpus", "peer_cores")
os.makedirs(out, exist_ok=True)


def rec(op, who, payload=b""):
    return bytes([op, who, len(payload)]) + payload


def text(s):
    return s.encode().ljust(32, b"\0")


def guid(who):
    return struct.pack("<4I", who, 1, 2, 3)


login = bytes([189, 0, 1]) + text("u") + text("p")
open_request = bytes([195, 0, 2, 0, 0, 2, 0, 8, 17, 15, 13, 12]) + struct.pack("<H", 2010)
frames = b"".join(bytes([196, 0]) + struct.pack("<Q", n) for n in range(1))
seek = bytes([195, 4, 0, 0]) + struct.pack("<I", 2)
tick = rec(4, 0, b"\x05")

client = (rec(0, 0) + rec(2, 0, login) + rec(2, 0, bytes([195, 10, 3])) + rec(2, 0, bytes([195, 6, 4]))
          + rec(2, 0, bytes([195, 8, 5]) + struct.pack("<H", 2010) + bytes([8, 17]))
          + rec(2, 0, open_request) + rec(2, 0, frames) + tick + rec(2, 0, seek)
          + rec(2, 0, bytes([196, 0]) + struct.pack("<Q", 3)) + rec(2, 0, bytes([196, 0]) + struct.pack("<Q", 4))
          + tick + rec(2, 0, bytes([189, 2, 6]) + text("u") + text("p")) + rec(1, 0))

schedule = (bytes([25]) + struct.pack("<I", 1100) + bytes([64]) + struct.pack("<I", 7)
            + bytes([0x80, 0xFF, 0xFF, 0xFE]) + struct.pack("<H", 5001)
            + b"".join(bytes([0x3F, 0x57, 0xFE, 0xFE]) + struct.pack("<H", 5001) for _ in range(10))
            + guid(1) + bytes([0]))
server = (rec(0, 3) + rec(2, 3, bytes([162, 0, 0, 0, 0, 0])) + rec(2, 3, bytes([65]) + struct.pack("<I", 9))
          + rec(2, 3, schedule) + tick + tick + rec(3, 1, bytes([13, 0]) + struct.pack("<I", 7))
          + tick + rec(3, 1, bytes([13, 1]) + struct.pack("<IH", 7, 5003)) + rec(2, 3, bytes([69]) + guid(1) + struct.pack("<I", 7))
          + rec(1, 3))

rendezvous = (rec(0, 0) + rec(0, 1) + rec(2, 0, bytes([161, 0]) + text("shop") + text("pw"))
              + rec(2, 1, bytes([159, 3]) + text("shop") + text("pw"))
              + rec(2, 0, bytes([165, 0x11]) + struct.pack("<I", 6000))
              + rec(2, 1, bytes([63]) + guid(0)) + rec(2, 1, bytes([65]) + struct.pack("<IH", 1, 5001))
              + rec(2, 0, bytes([65]) + struct.pack("<IH", 2, 0)) + rec(2, 1, bytes([66]))
              + rec(2, 1, bytes([63]) + guid(0)) + rec(4, 0, b"\xff") + rec(2, 1, bytes([63]) + guid(2))
              + rec(2, 1, bytes([63]) + guid(0)) + rec(1, 0))

for name, data in (("client_session", client), ("server_session", server), ("rendezvous_session", rendezvous)):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
