"""Reads a CreateRequest encoded by the C++ generated code and proves that the Python
stubs see the same fields and write the same bytes.

Usage: roundtrip.py STUBS_DIR HEX. Prints two lines of hex: the given request
re-encoded, then the same request built here from scratch. Fails loudly otherwise."""

import math
import struct
import sys

sys.path.insert(0, sys.argv[1])
from orvanel.v1 import orvanel_pb2 as pb  # noqa: E402
from orvanel.v1 import orvanel_pb2_grpc as pb_grpc  # noqa: E402

U64_MAX = 2**64 - 1
I64_MAX = 2**63 - 1
I64_MIN = -(2**63)


def built_here():
    r = pb.CreateRequest(
        header=pb.RecordHeaderMsg(rid=U64_MAX, valid_at=-5, invalid_at=I64_MAX,
                                  episode_id=2**32 - 1, schema_ver=70000, kind=1, flags=3),
        body=b"\xfe\xed\xbe\xef\x00 body",
        durability=-1,
        session_id=b"\x01" * 16,
        fencing_token=U64_MAX,
    )
    r.properties.add(key="s", value=pb.PropertyValue(string_value="grüß"))
    r.properties.add(key="i", value=pb.PropertyValue(int_value=I64_MIN))
    r.properties.add(key="d", value=pb.PropertyValue(double_value=-0.0))
    r.properties.add(key="b", value=pb.PropertyValue(bool_value=False))
    r.properties.add(key="y", value=pb.PropertyValue(bytes_value=b"\x00\xff"))
    r.properties.add(key="n", value=pb.PropertyValue(null_value=pb.PropertyNull()))
    r.properties.add(key="unset", value=pb.PropertyValue())
    return r


def check(got):
    assert got.HasField("header")
    assert got.header.rid == U64_MAX and got.header.valid_at == -5
    assert got.header.invalid_at == I64_MAX and got.header.schema_ver == 70000
    assert got.durability == -1 and got.fencing_token == U64_MAX
    variants = [p.value.WhichOneof("v") for p in got.properties]
    assert variants == ["string_value", "int_value", "double_value", "bool_value",
                        "bytes_value", "null_value", None], variants
    assert got.properties[0].value.string_value == "grüß"
    assert got.properties[1].value.int_value == I64_MIN
    d = got.properties[2].value.double_value
    assert d == 0.0 and math.copysign(1.0, d) < 0
    assert struct.pack("<d", d) == struct.pack("<d", -0.0)
    assert got.properties[6].HasField("value")


def main():
    assert hasattr(pb_grpc, "OrvanelStub")
    got = pb.CreateRequest.FromString(bytes.fromhex(sys.argv[2]))
    check(got)
    print(got.SerializeToString().hex())
    print(built_here().SerializeToString().hex())


main()
