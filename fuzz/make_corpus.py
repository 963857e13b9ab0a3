#!/usr/bin/env python3
"""Writes the seed corpus of otrace_fuzz into corpus/ (see the input layout
at the top of otrace_fuzz.cpp)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def length(n):
    return struct.pack("<H", n)


def record(name, text=None, place=0):
    """place > 0 puts name and text so that each NUL lies place - 1 bytes
    before an unmapped page."""
    out = bytes([place << 3]) + length(len(name)) + name
    if text is None:
        return out + bytes([0])
    if text == b"":
        return out + bytes([1])
    return out + bytes([2]) + length(len(text)) + text


def arg(data):
    return bytes([0]) + length(len(data)) + data


def repeated(byte, count):
    return bytes([1, byte]) + length(count)


def error(fmt, *args):
    return bytes([4, fmt]) + b"".join(args)


CLEAR = bytes([7])

EXISTING = 0x40  # byte 0: the folder starts with logs 1..(byte & 63)

SEEDS = {
    "road_of_an_error": bytes([0x80]) + record(b"A") + record(b"B", b"T") + error(0, arg(b"M")) + error(5),
    "full_ring": bytes([0x80]) + b"".join(record(b"e%d" % i) for i in range(70)) + error(1, arg(b"x"), arg(b"y")),
    "long_names": bytes([0x80]) + record(b"n" * 300, b"dropped") + record(b"m" * 250, b"t" * 20)
    + error(2, arg(b"0123456789"), arg(b"b")),
    "empty_entries": bytes([0x80]) + record(b"old") + record(b"") + record(b"", b"") + record(b"new")
    + error(3, arg(b"%d%s")),
    "scan_from_three": bytes([EXISTING | 3]) + record(b"a") + error(4, arg(b"ab"), arg(b"abcdefg")) + error(6, arg(b"z")),
    "rotation": bytes([EXISTING | 32]) + record(b"r") + error(0, arg(b"after rotation")) + error(5),
    "stream_path": bytes([0x80]) + record(b"big") + error(0, repeated(ord("q"), 40000)) + error(1, arg(b"a"),
                                                                                           repeated(ord("w"), 16380)),
    "clear_and_restart": bytes([EXISTING | 5]) + error(5) + CLEAR + record(b"kept") + error(0, arg(b"after clear")) + CLEAR,
    "guarded_texts": bytes([0x80]) + b"".join(record(b"g" * n, b"t" * (n % 37), place=1 + n % 17)
                                              for n in (0, 1, 14, 15, 16, 31, 33, 63, 64, 100, 255, 300))
    + b"".join(record(b"c" * n, b"u" * 20, place=1 + n % 3) for n in range(230, 256, 3))
    + error(0, arg(b"guarded")),
    "high_bytes": bytes([0x80]) + record(bytes(range(1, 128)), bytes(range(128, 256)))
    + error(0, arg(bytes(range(1, 256)))),
}


def main():
    folder = os.path.join(HERE, "corpus")
    os.makedirs(folder, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
