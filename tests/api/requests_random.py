"""Independent encoder for the request tests, run with the system /usr/bin/python3.

    requests_random.py messages SEED COUNT NAME...   COUNT random messages of each named
        orvanel.v1 message, every field drawn at random; prints "NAME HEX" per message.
    requests_random.py key_texts HEX...               for each double given as its 16 hex
        digits of IEEE bits (big-endian), prints its property key text.

Key texts follow the value key text table: the shortest round-trip digits written in
positional notation (no exponent), no fraction when whole, "NaN", "inf", "-inf", "-0".
"""

import math
import os
import random
import struct
import sys
from decimal import Decimal

sys.path.insert(0, os.path.join(os.environ["ORVANEL_BUILD_DIR"], "python"))
from google.protobuf import descriptor  # noqa: E402
from orvanel.v1 import orvanel_pb2 as pb  # noqa: E402

FD = descriptor.FieldDescriptor
TEXT_POOL = ["a", "Z", "0", " ", "\u00e9", "\u20ac", "\U0001F600", "\x7f", "\x00"]


def rand_value(rng, f):
    t = f.type
    bits = rng.randrange(1, 65)
    if t == FD.TYPE_UINT64:
        return rng.getrandbits(bits)
    if t in (FD.TYPE_INT64, FD.TYPE_SINT64):
        return rng.getrandbits(bits) - (1 << 63 if bits == 64 else 0) if rng.random() < 0.7 \
            else -rng.getrandbits(min(bits, 63))
    if t == FD.TYPE_UINT32:
        return rng.getrandbits(min(bits, 32))
    if t == FD.TYPE_INT32:
        return rng.getrandbits(min(bits, 31)) * rng.choice((1, -1))
    if t == FD.TYPE_BOOL:
        return rng.random() < 0.5
    if t == FD.TYPE_FLOAT:
        while True:
            x = struct.unpack("<f", rng.getrandbits(32).to_bytes(4, "little"))[0]
            if not math.isnan(x):
                return x
    if t == FD.TYPE_DOUBLE:
        while True:
            x = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
            if not math.isnan(x):
                return x
    if t == FD.TYPE_STRING:
        return "".join(rng.choice(TEXT_POOL) for _ in range(rng.randrange(0, 7)))
    if t == FD.TYPE_BYTES:
        return bytes(rng.getrandbits(8) for _ in range(rng.choice((0, 1, 5, 16, 17))))
    raise ValueError("no random value for field " + f.full_name)


def fill(rng, msg, depth):
    d = msg.DESCRIPTOR
    chosen = {}
    for o in d.oneofs:
        synthetic = len(o.fields) == 1 and o.name == "_" + o.fields[0].name
        if not synthetic:
            chosen[o.name] = rng.choice([None] + list(o.fields))
    for f in d.fields:
        o = f.containing_oneof
        if o is not None and o.name in chosen:
            if chosen[o.name] is not f:
                continue
        elif rng.random() < 0.25:
            continue  # left at its absent value
        if f.label == FD.LABEL_REPEATED:
            for _ in range(rng.randrange(0, 4)):
                if f.type == FD.TYPE_MESSAGE:
                    fill(rng, getattr(msg, f.name).add(), depth + 1)
                else:
                    getattr(msg, f.name).append(rand_value(rng, f))
        elif f.type == FD.TYPE_MESSAGE:
            sub = getattr(msg, f.name)
            sub.SetInParent()
            if depth < 4:
                fill(rng, sub, depth + 1)
        else:
            setattr(msg, f.name, rand_value(rng, f))


def messages(seed, count, names):
    rng = random.Random(seed)
    out = []
    for name in names:
        cls = getattr(pb, name)
        for _ in range(count):
            m = cls()
            fill(rng, m, 0)
            out.append(name + " " + m.SerializeToString().hex())
    print("\n".join(out))


def key_text(x):
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    s = format(Decimal(repr(x)), "f")
    if "." in s:
        s = s.rstrip("0").rstrip(".")
    return s


def key_texts(hexes):
    for h in hexes:
        print(key_text(struct.unpack(">d", bytes.fromhex(h))[0]))


if __name__ == "__main__":
    if sys.argv[1] == "messages":
        messages(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:])
    else:
        key_texts(sys.argv[2:])
