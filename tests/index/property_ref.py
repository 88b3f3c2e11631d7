#!/usr/bin/python3
# An independent reader of the property index, with nothing but struct and zlib:
#   property_ref.py hash            hex texts on stdin, one per line -> their value hashes
#   property_ref.py files IDX LOG   checks and prints the manifest, the snapshot and the log
import struct
import sys
import zlib

M = (1 << 64) - 1


def mix(a, b):
    p = a * b
    return ((p >> 64) ^ p) & M


def value_hash(t):
    n = len(t)
    s0, s1 = 0x243f6a8885a308d3, 0x13198a2e03707344
    u64 = lambda o: struct.unpack_from("<Q", t, o)[0]
    u32 = lambda o: struct.unpack_from("<I", t, o)[0]
    if n >= 17:
        o = 0
        while o < n - 16:
            s0, s1 = s1, mix(s0 ^ u64(o), u64(o + 8) ^ 0xa4093822299f31d0)
            o += 16
        s0 ^= u64(n - 16)
        s1 ^= u64(n - 8)
    elif n >= 8:
        s0 ^= u64(0)
        s1 ^= u64(n - 8)
    elif n >= 4:
        s0 ^= u32(0)
        s1 ^= u32(n - 4)
    elif n >= 1:
        s0 ^= t[0]
        s1 ^= (t[n - 1] << 8) | t[n // 2]
    h = ((mix(s0, s1) ^ n) * 0xf1357aea2e62a9c5) & M
    return ((h << 26) | (h >> 38)) & M


def check_crc(data, what):
    if struct.unpack_from("<I", data, len(data) - 4)[0] != zlib.crc32(data[:-4]):
        sys.exit(what + ": crc mismatch")


def files(indexes, log_path):
    m = open(indexes + "/property_idx.manifest", "rb").read()
    magic, version, schema, wal, count, crc, log_len, crc2 = struct.unpack_from("<4sIIQQIQI", m, 0)
    if magic != b"MDIP" or len(m) != 44 or crc != zlib.crc32(m[:28]) or crc2 != zlib.crc32(m[:40]):
        sys.exit("manifest is bad")
    print("MDIP version=%d schema=%d wal=%d count=%d log_len=%d" % (version, schema, wal, count, log_len))

    s = open(indexes + "/property_idx.snapshot", "rb").read()
    check_crc(s, "snapshot")
    magic, version, covered, n = struct.unpack_from("<4sIQQ", s, 0)
    if magic != b"SDIP" or version != 2:
        sys.exit("snapshot header is bad")
    print("SDIP covered=%d entries=%d" % (covered, n))
    p, keys = 24, []
    for _ in range(n):
        kind, nl = struct.unpack_from("<BH", s, p)
        name = s[p + 3:p + 3 + nl]
        p += 3 + nl
        h, rc = struct.unpack_from("<QI", s, p)
        rids = struct.unpack_from("<%dQ" % rc, s, p + 12)
        p += 12 + 8 * rc
        keys.append((kind, name, h))
        if list(rids) != sorted(rids):
            sys.exit("rids not ascending")
        print("key %d %s %016x %s" % (kind, name.decode("utf-8"), h, ",".join(str(r) for r in rids)))
    if p != len(s) - 4 or keys != sorted(keys):
        sys.exit("snapshot entries misaligned or unsorted")

    log = open(log_path, "rb").read()
    p = 0
    while p + 8 <= len(log) and log[p:p + 4] == b"LDIP":
        (rec_len,) = struct.unpack_from("<I", log, p + 4)
        rec = log[p:p + rec_len + 4]
        check_crc(rec, "record at %d" % p)
        op, kind, reserved, rid, nl = struct.unpack_from("<BBHQH", rec, 8)
        name = rec[22:22 + nl]
        (vl,) = struct.unpack_from("<I", rec, 22 + nl)
        value = rec[26 + nl:26 + nl + vl]
        if rec_len != 26 + nl + vl or reserved != 0:
            sys.exit("record at %d misaligned" % p)
        print("log %d op=%d kind=%d rid=%d %s=%s hash=%016x" % (p, op, kind, rid, name.decode("utf-8"),
                                                               value.decode("utf-8", "replace"), value_hash(value)))
        p += rec_len + 4
    print("log end=%d" % p)


if __name__ == "__main__":
    if sys.argv[1] == "hash":
        for line in sys.stdin:
            print("%016x" % value_hash(bytes.fromhex(line.strip())))
    else:
        files(sys.argv[2], sys.argv[3])
