#!/usr/bin/env python3
"""Writes the seed corpora of the DVR fuzz targets (dvr_messages, fragment_assembly,
recording_list) from the message layouts. Rerun after a layout changes."""
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus")


def write(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(bytes(data))


def text(s, width=32):
    return s.encode().ljust(width, b"\0")


GUID = bytes(range(1, 17))


def punch_address(octets, port):
    return bytes(255 - o for o in octets) + struct.pack("<H", port)


def messages():
    m = {}
    m["lookup_request"] = bytes([159, 3]) + text("dvr-one") + text("secret")
    reply = bytearray(155)
    reply[0:2] = [160, 5]
    reply[34:38] = struct.pack("<I", 1)
    reply[42:58] = GUID
    reply[59:63] = bytes([203, 0, 113, 9])
    for e in range(10):
        reply[75 + 8 * e: 81 + 8 * e] = bytes([255] * 6)
    reply[147:153] = bytes([203, 0, 113, 9]) + struct.pack("<H", 40000)
    m["lookup_reply"] = reply
    m["mapping_report"] = bytes([165, 0x11]) + struct.pack("<I", 40000)
    m["login"] = bytes([189, 0, 1]) + text("admin") + text("1234")
    m["login_reply"] = bytes([189, 1, 1]) + bytes(32) + struct.pack("<I", 0)
    m["logout_reply"] = bytes([189, 3, 2]) + bytes(32) + struct.pack("<I", 3)
    m["open"] = bytes([195, 0, 4, 2, 3, 2, 9, 8, 17, 15, 13, 12]) + struct.pack("<H", 2010)
    m["open_reply"] = (bytes([195, 1, 4, 2]) + struct.pack("<IId", 704, 576, 25.0)
                       + struct.pack("<IIIIIIII", 0, 1500, 0, 0, 0, 0, 0, 0))
    m["seek"] = bytes([195, 4, 0, 5]) + struct.pack("<I", 100)
    m["days"] = bytes([195, 6, 7])
    m["days_reply"] = bytes([195, 7, 7]) + struct.pack("<II", 0, 3) + struct.pack("<III", 1, 2, 3)
    m["list"] = bytes([195, 8, 9]) + struct.pack("<H", 2010) + bytes([8, 17])
    m["list_block"] = bytes([195, 9, 9]) + struct.pack("<IIHH", 0, 2, 0, 2) + bytes(range(26))
    m["channels"] = bytes([195, 10, 1])
    m["channels_reply"] = bytes([195, 11, 1]) + struct.pack("<II", 16, 0)
    m["notice188"] = bytes([188, 5, 3, 0, 0])
    m["frame_requests"] = (bytes([196, 0]) + struct.pack("<Q", 0) + bytes([196, 1])
                           + struct.pack("<Q", 7))
    m["fragment"] = struct.pack("<BHBQIHH", 197, 25, 1, 9, 5, 0, 0) + bytes(5)
    m["punch_request"] = bytes([63]) + GUID
    m["port_query"] = bytes([65]) + struct.pack("<I", 9)
    m["port_answer"] = bytes([65]) + struct.pack("<IH", 9, 5191)
    schedule = (bytes([25]) + struct.pack("<I", 1000) + bytes([64]) + struct.pack("<I", 7)
                + punch_address([192, 168, 1, 10], 5191) + punch_address([10, 0, 0, 7], 4000)
                + punch_address([255] * 4, 65535) * 9 + GUID + bytes([0x80]))
    m["schedule"] = schedule
    m["notice68"] = bytes([68]) + GUID + struct.pack("<I", 7)
    m["notice67"] = bytes([67]) + GUID
    m["probe0"] = bytes([13, 0]) + struct.pack("<I", 7)
    m["probe1"] = bytes([13, 1]) + struct.pack("<IH", 7, 5191)
    m["punch_ok"] = bytes([72, 1])
    m["status14"] = bytes([14])
    m["text"] = b"  admin\t "
    return m


def fragment_ops():
    """Scripts for fuzz_fragment_assembly: start u16, then ops (see the target)."""
    seeds = {}
    # Request two frames, then a frame of three built fragments, in order.
    ops = bytearray(b"\x00\x00")
    ops += bytes([3 | (2 << 3)])
    for n in range(3):
        ops += bytes([1, 0x04, 0x2c, 0x01, n, 100])  # channel 0, frame 1, length 300
    seeds["three_fragments"] = ops
    # Two channels interleaved.
    ops = bytearray(b"\x00\x00") + bytes([3 | (2 << 3)])
    for n in range(3):
        ops += bytes([1, 0x04, 0x2c, 0x01, n, 100])
        ops += bytes([1, 0x05, 0x2c, 0x01, n, 100])
    seeds["interleaved"] = ops
    # A lost fragment, then 30 s of clock.
    ops = bytearray(b"\xff\xff") + bytes([3 | (1 << 3)])
    ops += bytes([1, 0x04, 0x2c, 0x01, 0, 100]) + bytes([1, 0x04, 0x2c, 0x01, 2, 100])
    ops += bytes([4 | 8, 0x00, 0x08])
    seeds["lost_then_timeout"] = ops
    # End of recording marker and a raw fragment.
    raw = struct.pack("<BHBQIHH", 197, 20, 2, 5, 0, 0x8001, 0)
    ops = bytearray(b"\x00\x00") + bytes([3 | (1 << 3), 0]) + struct.pack("<H", len(raw)) + raw
    seeds["end_marker_raw"] = ops
    return seeds


def list_ops():
    seeds = {}
    ops = bytearray([0, 1])  # Begin(1)
    ops += bytes([3 | (1 << 2) | 0x20, 0, 0, 0, 75])  # block 0, k=75
    seeds["one_block"] = ops
    ops = bytearray([0, 2])
    ops += bytes([3 | (2 << 2) | 0x10 | 0x20, 2, 69])  # near the end of the buffer
    seeds["near_end"] = ops
    block = bytes([195, 9, 0]) + struct.pack("<IIHH", 0, 0, 0, 0)
    ops = bytearray([0, 0, 2]) + struct.pack("<H", len(block)) + block
    seeds["raw_empty_list"] = ops
    return seeds


if __name__ == "__main__":
    for name, data in messages().items():
        write("dvr_messages", name, data)
    for name, data in fragment_ops().items():
        write("fragment_assembly", name, data)
    for name, data in list_ops().items():
        write("recording_list", name, data)
