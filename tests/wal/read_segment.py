#!/usr/bin/python3
# Reads one log segment with nothing but struct and zlib, and prints what it holds, one line
# per transaction and per delta, to check the C++ writer from an independent reader.
import struct
import sys
import zlib

MAGIC = 0x8271A2CFDEADBEEF

def main(path):
    data = open(path, "rb").read()
    pos = 0
    while pos < len(data):
        start = pos
        (subject, _r0, op, tag, _r1, seq, _micros, count, total) = struct.unpack_from("<QQB7sQQQII", data, pos)
        pos += 56
        print("tx %d %d %s %d %d %d" % (subject, op, tag.hex(), seq, count, total))
        for _ in range(count):
            file_id, page_hi, page_lo, dfrom, dto, kind, size = struct.unpack_from("<HHIIIII", data, pos)
            pos += 24
            payload = data[pos:pos + size]
            if len(payload) != size:
                sys.exit("short payload at %d" % pos)
            pos += size
            print("delta %d %d %d %d %d %d %d" % (file_id, (page_hi << 32) | page_lo, dfrom, dto, kind, size,
                                                 zlib.crc32(payload)))
        footer_len, magic = struct.unpack_from("<IQ", data, pos)
        pos += 12
        if magic != MAGIC or footer_len != total or pos - start != total:
            sys.exit("bad record at %d" % start)
    print("end")

main(sys.argv[1])
