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


def short(text):
    raw = text.encode("latin-1")
    return struct.pack("<B", len(raw)) + raw


def bundle(bridge="a", instance=7, records=b""):
    return struct.pack("<I", 0x31424B56) + short(bridge) + struct.pack("<Q", instance) + records


def packet(source="me", target="greeter", pair=1, channel=1, kind=1, sequence=5, payload=b"hi"):
    return (struct.pack("<B", 1) + short(source) + short(target) + struct.pack("<QHIII", pair, channel, kind, sequence,
                                                                              len(payload)) + payload)


def pair_record(kind, source="greeter", target="me", pair=3):
    return struct.pack("<B", kind) + short(source) + short(target) + struct.pack("<Q", pair)


def link(record):
    return struct.pack("<I", len(record)) + record


# What one bridge sends another (a bundle), and what a stand-in writes on its socket (a link record).
bridge = {
    "heartbeat": bundle(records=struct.pack("<B", 5) + short("greeter") + struct.pack("<B", 5) + short("counter")),
    "heartbeat-empty": bundle(),
    "request-and-send": bundle(records=packet() + packet(pair=2, kind=0, channel=64, payload=b"x" * 64)),
    "ack-sync-reset-gone": bundle(records=pair_record(2) + pair_record(3) + pair_record(4) + struct.pack("<B", 6) +
                                  short("me")),
    "largest-names": bundle(bridge="B" * 16, records=packet(source="S" * 32, target="T" * 32)),
    "name-33": bundle(records=packet(source="S" * 33)),
    "name-with-at": bundle(records=packet(source="me@c")),
    "bridge-name-17": bundle(bridge="b" * 17),
    "bridge-name-subject": bundle(bridge="a.>"),
    "channel-0": bundle(records=packet(channel=0)),
    "channel-65": bundle(records=packet(channel=65)),
    "type-3": bundle(records=packet(kind=3)),
    "pair-0": bundle(records=packet(pair=0)),
    "payload-past-end": bundle(records=packet()[:-1]),
    "payload-length-too-large": bundle(records=packet()[:-6] + struct.pack("<I", 524193) + b"p" * 16),
    "delivered-in-bundle": bundle(records=struct.pack("<B", 7) + short("") + short("me") + struct.pack("<Q", 1)),
    "refused-in-bundle": bundle(records=struct.pack("<B", 8) + short("") + short("me") + struct.pack("<Q", 0)),
    "kind-9": bundle(records=struct.pack("<B", 9)),
    "link-packet": link(packet(target="-")),
    "link-delivered": link(struct.pack("<B", 7) + short("") + short("me") + struct.pack("<Q", 4)),
    "link-refused": link(struct.pack("<B", 8) + short("") + short("greeter") + struct.pack("<Q", 0)),
    "link-length-huge": struct.pack("<I", 0xFFFFFFF0) + b"x",
}
for label, data in bridge.items():
    write("bridge", label, data)
for label, data in queue.items():
    write("queue", label, data)
for label, data in record.items():
    write("record", label, data)
