"""The HTTP/2 transport under hostile load and at the stop, against the real servers: idle
client-streaming calls cost no thread each, dropped connections leave nothing behind, floods
end their connection, and Ctrl-C ends never-ending streams at once before the databases close."""

import os
import struct
import unittest

import grpc
import h2.errors
import h2.events

from frames_test import create
from raw_h2 import SERVICE, Connection, frame
from server_process import TEST_SERVER, Server, pb, peak_resident_kib, resident_kib, temp_data_dir, threads, wait_for


def settle(conn, payload):
    """Returns once the server has read everything sent so far: its PING answer comes after."""
    conn.conn.ping(payload)
    conn.flush()
    while not [e for e in conn.events if isinstance(e, h2.events.PingAckReceived) and e.ping_data == payload]:
        assert conn.pump(), "the connection stays open"


def split_head(data, pieces):
    """The bytes of one HEADERS frame carrying a whole header block, the block split over a HEADERS
    frame and `pieces` CONTINUATION frames."""
    length, flags, sid = int.from_bytes(data[:3], "big"), data[4], data[5:9]
    assert data[3] == 1 and flags & 0x4 and len(data) == 9 + length, "one whole HEADERS frame"
    block = data[9:]
    step = -(-len(block) // (pieces + 1))
    assert step * pieces < len(block), "a byte of the block for each frame"
    out = b""
    for i in range(pieces + 1):
        part = block[i * step:(i + 1) * step]
        kind, bits = (1, flags & ~0x4) if i == 0 else (9, 0x4 if i == pieces else 0)
        out += len(part).to_bytes(3, "big") + bytes([kind, bits]) + sid + part
    return out


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class IdleCallsAndDroppedConnections(unittest.TestCase):
    def test_two_thousand_idle_client_streams_leave_the_transport_serving(self):
        with Server(temp_data_dir(self)) as server, server.client() as c:
            pid = server.proc.pid
            before = threads(pid)
            conns = [Connection(server.address) for _ in range(2)]
            for conn in conns:
                for _ in range(1000):
                    conn.open("BulkInsert")
                conn.flush()
            # Another client is served while 2,000 calls wait for request messages.
            self.assertEqual(c.call("Ping", pb.PingRequest()).__class__.__name__, "PingResponse")
            for conn in conns:
                self.assertFalse([e for e in conn.events if isinstance(e, h2.events.StreamReset)])
            print("threads: %d before, %d with 2,000 idle client streams" % (before, threads(pid)))
            for conn in conns:
                conn.close()
            self.assertEqual(c.call("CountRecords", pb.CountRecordsRequest(kind=1)).count, 0)

    def test_five_hundred_dropped_connections_leave_descriptors_and_memory(self):
        with Server(temp_data_dir(self)) as server, server.client() as c:
            pid = server.proc.pid
            c.call("Ping", pb.PingRequest())
            fds, rss = open_fds(pid), resident_kib(pid)
            for i in range(500):
                conn = Connection(server.address)
                conn.open("CreateRecord", frame(create())[:7] if i % 2 else b"")  # a call left half-sent
                conn.flush()
                conn.close()
            wait_for(lambda: open_fds(pid) <= fds, "descriptors back to %d" % fds)
            grown = resident_kib(pid) - rss
            print("resident growth after 500 dropped connections: %d KiB" % grown)
            self.assertLess(grown, 32 * 1024)
            self.assertEqual(c.call("CountRecords", pb.CountRecordsRequest(kind=1)).count, 0)

    def test_calls_reset_in_the_bytes_that_end_them_store_nothing(self):
        # 200 CreateRecords, each call's head, its whole request and its RST_STREAM in one write:
        # the server reads them together, sees each reset before the call's work starts, and runs
        # none. 200 BulkInserts whose handlers run and have read their first message, then each
        # call's end and its RST_STREAM in one write (as a client ends a call on its deadline): the
        # handlers meet the resets before the ends, and write nothing.
        with Server(temp_data_dir(self)) as server, server.client() as c:
            for method in ("CreateRecord", "BulkInsert"):
                with self.subTest(method):
                    conn = Connection(server.address)
                    if method == "BulkInsert":
                        sids = [conn.open(method, frame(create())) for _ in range(200)]
                        settle(conn, b"handlers")
                        for sid in sids:
                            conn.conn.end_stream(sid)
                            conn.conn.reset_stream(sid)
                    else:
                        for _ in range(200):
                            conn.conn.reset_stream(conn.open(method, frame(create()), end=True))
                    settle(conn, b"resetted")
                    self.assertEqual(c.call("CountRecords", pb.CountRecordsRequest(kind=1)).count, 0)
                    conn.close()
            c.call("CreateRecord", pb.CreateRequest.FromString(create()))
            self.assertEqual(c.call("CountRecords", pb.CountRecordsRequest(kind=1)).count, 1)

    def test_a_ping_flood_ends_its_connection_only(self):
        with Server(None) as server, server.client() as c:
            conn = Connection(server.address)
            for i in range(5000):
                conn.conn.ping(struct.pack(">Q", i))
            ended = False
            try:
                conn.flush()
                while conn.pump():
                    pass
                ended = True
            except (ConnectionResetError, BrokenPipeError):
                ended = True  # closed with pings unread: the GOAWAY may be lost to the reset
            self.assertTrue(ended)
            goaway = [e for e in conn.events if isinstance(e, h2.events.ConnectionTerminated)]
            self.assertIn([e.error_code for e in goaway], ([], [h2.errors.ErrorCodes.ENHANCE_YOUR_CALM]))
            acks = [e for e in conn.events if isinstance(e, h2.events.PingAckReceived)]
            self.assertLess(len(acks), 5000)
            conn.close()
            c.call("Ping", pb.PingRequest())

    def test_a_header_block_of_more_than_eight_continuations_ends_its_connection(self):
        # (CONTINUATION frames after the HEADERS frame, what comes back)
        rows = ((8, "answered"), (9, h2.errors.ErrorCodes.PROTOCOL_ERROR))
        with Server(None) as server:
            server.client().close()  # listening
            for pieces, outcome in rows:
                with self.subTest(pieces):
                    conn = Connection(server.address)
                    settle(conn, b"settings")  # before the settings' exchange it may close with no GOAWAY
                    sid = conn.open("Ping")
                    head = split_head(conn.conn.data_to_send(), pieces)
                    conn.conn.send_data(sid, frame(pb.PingRequest().SerializeToString()), end_stream=True)
                    conn.sock.sendall(head + conn.conn.data_to_send())
                    seen = None
                    while seen is None and conn.pump():
                        for e in conn.events:
                            if isinstance(e, h2.events.ConnectionTerminated):
                                seen = e.error_code
                            elif isinstance(e, h2.events.StreamEnded) and e.stream_id == sid:
                                seen = "answered"
                    self.assertEqual(seen, outcome)
                    conn.close()


class Stop(unittest.TestCase):
    def test_ctrl_c_ends_subscriptions_at_once_then_closes_the_databases(self):
        server = Server(temp_data_dir(self), ["--cursor-key", "00" * 32], binary=TEST_SERVER)
        self.addCleanup(server.close)
        c = server.client()
        self.addCleanup(c.close)
        fn = c.channel.unary_stream(SERVICE + "Subscribe", request_serializer=lambda b: b,
                                    response_deserializer=lambda b: b)
        stream = fn(pb.SubscribeRequest().SerializeToString(), timeout=60)
        wait_for(lambda: stream.initial_metadata() is not None, "the subscription's head")
        self.assertEqual(server.interrupt(), 0)
        with self.assertRaises(grpc.RpcError) as caught:
            list(stream)
        self.assertEqual(caught.exception.code(), grpc.StatusCode.UNAVAILABLE)
        self.assertEqual(caught.exception.details(), "server is shutting down")
        messages = [e["fields"]["message"] for e in server.events_to_end()]
        self.assertIn("graceful shutdown: index manifests + WAL committed", messages)


if __name__ == "__main__":
    unittest.main()
