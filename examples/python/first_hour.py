"""The four facts every client needs, sent with a bearer token: times are microseconds since the
Unix epoch, 9223372036854775807 is the open end of a validity, an as_of of 0 is the end of time
(not now), and a record id is #bucket:position from its 64 bits.

Against a server started with the token file and policy of examples/access:

    PYTHONPATH=build/python /usr/bin/python3 examples/python/first_hour.py 127.0.0.1:50051 ana-example-token
"""

import sys
import time

import grpc
from orvanel.v1 import orvanel_pb2 as pb
from orvanel.v1 import orvanel_pb2_grpc as pb_grpc

# How to start a server that knows the example tokens (README, "The first hour").
START = ("build/orvanel-server --data-dir ./data --bind 127.0.0.1:50051 --require-auth \\\n"
         "  --auth-token-store examples/access/tokens.toml --policy examples/access/policy.toml")
OPEN_END = 9223372036854775807  # invalid_at of a record that is still valid: 2**63 - 1
DAY = 24 * 3600 * 1_000_000  # a day in microseconds


def rid_text(rid):
    """A record id as the server's texts write it: the high 16 bits, then the low 48."""
    return "#%d:%d" % (rid >> 48, rid & (2**48 - 1))


def main(address, token):
    stub = pb_grpc.OrvanelStub(grpc.insecure_channel(address))
    auth = [("authorization", "Bearer " + token)]
    now = time.time_ns() // 1000  # microseconds, not seconds or milliseconds

    def node(name, valid_at):
        return stub.CreateRecord(pb.CreateRequest(
            header=pb.RecordHeaderMsg(kind=1, valid_at=valid_at, invalid_at=OPEN_END),
            properties=[pb.Property(key="name", value=pb.PropertyValue(string_value=name))]), metadata=auth).rid

    def visible(rid, as_of):
        try:
            stub.LookupByRid(pb.RidRequest(rid=rid, as_of_micros=as_of), metadata=auth)
            return True
        except grpc.RpcError as e:
            if e.code() != grpc.StatusCode.NOT_FOUND:
                raise
            return False

    today, tomorrow = node("today", now), node("from tomorrow", now + DAY)
    print("created", rid_text(today), "and", rid_text(tomorrow))
    print("as_of 0 (the end of time) sees today:", visible(today, 0), "from tomorrow:", visible(tomorrow, 0))
    print("as_of now sees today:", visible(today, now), "from tomorrow:", visible(tomorrow, now))


if __name__ == "__main__":
    try:
        main(sys.argv[1], sys.argv[2])
    except grpc.RpcError as e:
        if e.code() != grpc.StatusCode.UNAUTHENTICATED:
            raise
        # A server started without the token file knows no token and refuses every one sent.
        sys.exit("the server does not know this token (UNAUTHENTICATED \"%s\"). Started without "
                 "--auth-token-store it knows none:\nstart it with the example token file and policy "
                 "(from the checkout's folder):\n%s" % (e.details(), START))
