#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets (see fuzz_targets.h for the two input layouts)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
DATA_SIZE = 524288
CAPACITY = DATA_SIZE - 16


def name(text):
    raw = text.encode("latin-1")[:32]
    return raw + b"\0" * (32 - len(raw))


def wire(channel=1, kind=0, sequence=1, target="fz", sender="peer", tag=1):
    return struct.pack("<H", tag) + name(target) + name(sender) + struct.pack("<HII", channel, kind, sequence)


def entry(payload=b"", **fields):
    return wire(**fields) + struct.pack("<I", len(payload)) + payload


def segment(count, read, write, end, entries=b"", size=DATA_SIZE):
    return struct.pack("<IIIII", size, count, read, write, end) + entries


def write(folder, label, data):
    with open(os.path.join(HERE, "corpus", folder, label), "wb") as out:
        out.write(data)


one = entry(b"hello, ring")
three = (entry(b"a" * 20, channel=1) + entry(b"", channel=2, kind=1, sequence=9) +
         entry(b"c" * 300, channel=64, kind=2, sequence=9))
queue = {
    "fresh-empty": segment(0, 0, 0, CAPACITY),
    "one-entry": segment(1, 0, len(one), CAPACITY, one),
    "three-entries": segment(3, 0, len(three), CAPACITY, three),
    # Entry bytes lie at 0 and at readOffset: one entry before dataEnd, one after the wrap.
    "wrapped": segment(2, 1000, len(one), 1000 + len(one), one),
    "offsets-equal-with-entries": segment(3, 40, 40, CAPACITY, one),
    "read-at-data-end": segment(1, 500, 100, 500, one),
    "length-past-data-end": segment(1, 0, 100, 100, wire() + struct.pack("<I", CAPACITY)),
    "offsets-past-capacity": segment(3, CAPACITY + 100, CAPACITY + 500, CAPACITY * 2, one),
    "size-word-zero": segment(1, 0, len(one), CAPACITY, one, size=0),
    "size-word-huge": segment(1, 0, len(one), CAPACITY, one, size=0xFFFFFFFF),
    "names-without-nul": segment(1, 0, 112, CAPACITY, entry(b"x" * 32, target="T" * 32, sender="S" * 32)),
}
record = {
    "send-channel-1": entry(b"hello", channel=1)[:76] + b"hello",
    "request-channel-2": wire(channel=2, kind=1, sequence=77) + b"question",
    "response-for-waiting-call": wire(channel=2, kind=2, sequence=5) + b"answer",
    "response-nobody-waits": wire(channel=2, kind=2, sequence=6, tag=2) + b"late",
    "channel-zero": wire(channel=0) + b"x",
    "channel-65": wire(channel=65) + b"x",
    "channel-max": wire(channel=0xFFFF, kind=0xFFFFFFFF),
    "names-without-nul": wire(channel=64, kind=1, target="T" * 32, sender="S" * 32) + b"y" * 40,
    "hostile-sender": wire(channel=1, kind=1, sender="../..\x01\x7f/\xff\x80") + b"z",
    "empty-payload": wire(channel=1, kind=1, sender=""),
}
for label, data in queue.items():
    write("queue", label, data)
for label, data in record.items():
    write("record", label, data)
