#!/usr/bin/python3
# Reads an indexes folder and its log buckets with nothing but struct and zlib, checks every
# checksum, and prints what the files hold, to check the C++ writers from an independent reader.
import struct
import sys
import zlib


def log_manifest(path, magic, bucket):
    data = open(path, "rb").read()
    if len(data) != 40:
        sys.exit("%s: length %d" % (path, len(data)))
    m, version, schema, wal, count, b = struct.unpack_from("<4sIIQQH", data, 0)
    log_len = int.from_bytes(data[30:36], "little")
    (crc,) = struct.unpack_from("<I", data, 36)
    if m != magic or crc != zlib.crc32(data[:36]) or b != bucket:
        sys.exit("%s: bad magic, bucket or crc" % path)
    print("%s version=%d schema=%d wal=%d count=%d bucket=%d log_len=%d" % (magic.decode(), version, schema, wal,
                                                                            count, b, log_len))
    return log_len


def rid_uuid_log(path, length):
    data = open(path, "rb").read()[:length]
    pos = 0
    while pos < length:
        magic, l = struct.unpack_from("<4sI", data, pos)
        rid, n = struct.unpack_from("<QH", data, pos + 8)
        uuid = data[pos + 18:pos + 18 + n].decode("utf-8")
        (crc,) = struct.unpack_from("<I", data, pos + l)
        if magic != b"UDIR" or l != 18 + n or crc != zlib.crc32(data[pos:pos + l]):
            sys.exit("rid_uuid record at %d is bad" % pos)
        print("uuid %d:%d %s" % (rid >> 48, rid & ((1 << 48) - 1), uuid))
        pos += l + 4


def edge_log(path, length):
    data = open(path, "rb").read()[:length]
    for pos in range(0, length, 37):
        magic, op, src, dst, edge, type_id, crc = struct.unpack_from("<4sBQQQII", data, pos)
        if magic != b"JDAE" or crc != zlib.crc32(data[pos:pos + 33]):
            sys.exit("edge record at %d is bad" % pos)
        print("edge op=%d %d %d %d type=%d" % (op, src, dst, edge, type_id))


def count_snapshot(path):
    data = open(path, "rb").read()
    if len(data) != 68:
        sys.exit("snapshot length %d" % len(data))
    magic, schema, wal = struct.unpack_from("<4sIQ", data, 0)
    counters = struct.unpack_from("<6Q", data, 16)
    (crc,) = struct.unpack_from("<I", data, 64)
    if magic != b"STNC" or crc != zlib.crc32(data[:64]):
        sys.exit("snapshot magic or crc is bad")
    print("STNC schema=%d wal=%d counters=%s" % (schema, wal, ",".join(str(c) for c in counters)))


def main(indexes, pages):
    n = log_manifest(indexes + "/rid_uuid.manifest", b"UDIR", 9002)
    rid_uuid_log(pages + "/data.9002.65536.v1.bucket", n)
    n = log_manifest(indexes + "/edge_adj.manifest", b"FIME", 9201)
    edge_log(pages + "/data.9201.65536.v1.bucket", n)
    count_snapshot(indexes + "/count_store.snapshot")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
