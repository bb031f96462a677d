#!/usr/bin/env python3
"""Writes the seed corpora of the transport fuzz targets (run from the repository top)."""
import os
import struct

MAGIC = bytes([0x00, 0xFF, 0x00, 0xFF, 0xFE, 0xFE, 0xFE, 0xFE,
               0xFD, 0xFD, 0xFD, 0xFD, 0x78, 0x56, 0x34, 0x12])
GUID = bytes(range(1, 17))


class Bits:
    def __init__(self):
        self.bits = []

    def put(self, value, count):
        for i in range(count - 1, -1, -1):
            self.bits.append((value >> i) & 1)

    def u32(self, value):
        for i in range(4):
            self.put((value >> (8 * i)) & 0xFF, 8)

    def cu16(self, value):
        if value >> 8:
            self.put(0, 1)
            self.put(value & 0xFF, 8)
            self.put(value >> 8, 8)
        elif value & 0xF0:
            self.put(1, 1)
            self.put(0, 1)
            self.put(value, 8)
        else:
            self.put(1, 1)
            self.put(1, 1)
            self.put(value, 4)

    def align(self):
        while len(self.bits) % 8:
            self.bits.append(0)

    def raw(self, data):
        self.align()
        for b in data:
            self.put(b, 8)

    def bytes(self):
        self.align()
        return bytes(int(''.join(map(str, self.bits[i:i + 8])), 2)
                     for i in range(0, len(self.bits), 8))


def connected(messages, acks=()):
    w = Bits()
    w.put(1 if acks else 0, 1)
    if acks:
        w.u32(5)
        w.cu16(len(acks))
        for low, high in acks:
            w.put(1 if low == high else 0, 1)
            w.u32(low)
            if low != high:
                w.u32(high)
    w.put(1 if messages else 0, 1)
    if messages:
        w.u32(1234)
        for number, cls, payload in messages:
            w.u32(number)
            w.put(cls, 3)
            if cls in (1, 3, 4):
                w.put(0, 5)
                w.u32(number)
            w.put(0, 1)
            w.cu16(len(payload) * 8)
            w.raw(payload)
    return w.bytes()


def record(selector, step, datagram):
    return bytes([selector, step]) + struct.pack('<H', len(datagram)) + datagram


def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)


datagram_seeds = {
    'ping': record(0, 1, bytes([1]) + struct.pack('<I', 9) + MAGIC),
    'open_request': record(0, 1, bytes([9, 4]) + GUID + MAGIC),
    'short_request': record(0, 1, bytes([9, 4])),
    'pong': record(0, 1, bytes([26]) + struct.pack('<I', 9) + GUID + MAGIC + b'data'),
    'offline_message': record(0, 1, bytes([13, 40]) + GUID + MAGIC + b'x'),
    'refusal': record(0, 1, bytes([16]) + MAGIC + GUID),
    'peer_messages': record(5, 1, connected([(7, 3, b'\x32abc'), (8, 2, b'\x00\x01\x02\x03\x04')],
                                            [(0, 3)])),
    'peer_request': record(6, 1, connected([(0, 2, bytes([4]) + MAGIC + GUID)])),
    'unverified_user': record(6, 1, connected([(0, 2, b'\x40hello')])),
}
for name, data in datagram_seeds.items():
    write('fuzz/corpus/transport_datagram', name, data)


def receive(datagram):
    return bytes([0]) + struct.pack('<H', len(datagram)) + datagram


link_seeds = {
    'ordered': receive(connected([(1, 3, b'\x20b'), (0, 3, b'\x20a')])) + bytes([3]),
    'acks': bytes([2]) + struct.pack('<H', 100) + bytes([2, 0, 3]) +
            receive(connected([], [(0, 0xFFFFFFFF)])),
    'sequenced': receive(connected([(0, 4, b'\x20x'), (1, 1, b'\x20y')])) + bytes([1, 10, 0, 3]),
    'split_send': bytes([2]) + struct.pack('<H', 3000) + bytes([3, 1]) + bytes([3, 3, 3]),
}
for name, data in link_seeds.items():
    write('fuzz/corpus/transport_link', name, data)
