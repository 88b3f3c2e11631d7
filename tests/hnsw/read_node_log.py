# Independent reader of hnsw.manifest and the node log: prints the manifest fields, then per
# node record its id, level, encoding, vector length and list lengths, and each sync mark,
# checking every CRC-32.
import struct
import sys
import zlib

manifest_path, bucket_path, length = sys.argv[1], sys.argv[2], int(sys.argv[3])
m = open(manifest_path, "rb").read()
magic, version, entry_id, entry_level = struct.unpack_from("<4sIQB", m, 0)
node_count, lsn = struct.unpack_from("<QQ", m, 24)
(n,) = struct.unpack_from("<I", m, 56)
buckets = struct.unpack_from("<%dH" % n, m, 60)
schema, crc = struct.unpack_from("<II", m, 60 + 2 * n)
assert crc == zlib.crc32(m[: 64 + 2 * n]), "manifest crc"
print("manifest", magic.decode(), version, entry_id, entry_level, node_count, lsn, list(buckets), schema, len(m))

log = open(bucket_path, "rb").read()[:length]
pos = 0
while pos + 12 <= len(log):
    magic, l = struct.unpack_from("<4sI", log, pos)
    rec = log[pos : pos + l + 4]
    if magic == b"SYNK":
        # A sync mark: it vouches (1) for every byte before it, or was withdrawn (0).
        assert l == 12 and struct.unpack_from("<I", rec, 12)[0] == zlib.crc32(rec[:12]), "mark crc"
        print("sync", rec[8])
        pos += 16
        continue
    assert magic == b"LDON", "record magic"
    assert struct.unpack_from("<I", rec, l)[0] == zlib.crc32(rec[:l]), "record crc"
    node_id, rid, valid_at, invalid_at, episode, schema_ver, kind, flags, level, enc, b = struct.unpack_from(
        "<QQqqIHBBBBI", rec, 8)
    at = 54 + b
    lists = []
    for _ in range(rec[at]):
        (k,) = struct.unpack_from("<I", rec, at + 1)
        lists.append(k)
        at += 4 + 8 * k
    assert at + 1 == l, "record length"
    print("node", node_id, level, enc, b, lists)
    pos += l + 4
print("end", pos)
