"""Independent reader of record_index.snapshot: checks the layout and the CRC-32 with the
standard library only, and prints the header and every entry."""
import struct
import sys
import zlib

data = open(sys.argv[1], "rb").read()
magic, version, high_water, n = struct.unpack_from("<4sIQQ", data, 0)
assert magic == b"XDIR", magic
assert version == 1, version
assert len(data) == 28 + 48 * n, (len(data), n)
(stored,) = struct.unpack_from("<I", data, 24 + 48 * n)
assert stored == zlib.crc32(data[: 24 + 48 * n]) & 0xFFFFFFFF, "crc"
print("snapshot", high_water, n)
last = None
for i in range(n):
    rid, loc, valid_at, invalid_at, episode, schema, kind, flags, frame_len = struct.unpack_from(
        "<QQqqIHBBQ", data, 24 + 48 * i)
    assert last is None or rid > last, "order"
    last = rid
    print("entry", rid, loc >> 48, loc & ((1 << 48) - 1), valid_at, invalid_at, episode, schema, kind, flags,
          frame_len)
