"""Drives tests/support/python_client.py against a small in-process gRPC server that
echoes raw bytes, so the helper's four call shapes, statuses and metadata are known to
work before the end-to-end tests lean on them. Run with the system /usr/bin/python3."""

import os
import sys
import unittest
from concurrent import futures

sys.path.insert(0, os.path.join(os.environ["ORVANEL_SOURCE_DIR"], "tests", "support"))
import grpc  # noqa: E402
import python_client  # noqa: E402
from python_client import Client, pb  # noqa: E402

PREFIX = python_client.SERVICE_PREFIX


class EchoHandler(grpc.GenericRpcHandler):
    """Ping echoes typed fields; FindByProperty streams one GraphRecord per request
    byte (the byte as body); BulkInsert counts its items and their bytes; InsertStream acknowledges
    each item with its number and length; Fail refuses with metadata."""

    def service(self, details):
        method = details.method
        if method == PREFIX + "Ping":
            def ping(req, ctx):
                got = pb.PingRequest.FromString(req)
                md = dict(ctx.invocation_metadata())
                return pb.PingResponse(server_version=md.get("authorization", ""),
                                       server_protocol_major=got.client_protocol_major
                                       ).SerializeToString()
            return grpc.unary_unary_rpc_method_handler(ping)
        if method == PREFIX + "FindByProperty":
            return grpc.unary_stream_rpc_method_handler(
                lambda req, ctx: (pb.GraphRecord(body=bytes([b])).SerializeToString()
                                  for b in req))
        if method == PREFIX + "BulkInsert":
            def count(reqs, ctx):
                items = list(reqs)
                return pb.BulkInsertResponse(inserted=len(items),
                                             acknowledged=sum(map(len, items))
                                             ).SerializeToString()
            return grpc.stream_unary_rpc_method_handler(count)
        if method == PREFIX + "InsertStream":
            def acks(reqs, ctx):
                for n, item in enumerate(reqs, 1):
                    yield pb.BulkInsertResponse(inserted=n, acknowledged=len(item)
                                                ).SerializeToString()
            return grpc.stream_stream_rpc_method_handler(acks)
        if method == PREFIX + "Fail":
            def fail(req, ctx):
                ctx.set_trailing_metadata((("retry-after-ms", "25"),))
                ctx.abort(grpc.StatusCode.RESOURCE_EXHAUSTED, "rate limit exceeded")
            return grpc.unary_unary_rpc_method_handler(fail)
        return None  # unknown paths: the framework answers Unimplemented


class PythonClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = grpc.server(futures.ThreadPoolExecutor(max_workers=4),
                                 handlers=[EchoHandler()])
        port = cls.server.add_insecure_port("127.0.0.1:0")
        cls.server.start()
        cls.client = Client("127.0.0.1:%d" % port, token="secret", timeout=10)
        cls.client.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.server.stop(None)

    def test_typed_call_carries_the_bearer_token(self):
        reply = self.client.call("Ping", pb.PingRequest(client_protocol_major=2))
        self.assertEqual(reply.server_version, "Bearer secret")
        self.assertEqual(reply.server_protocol_major, 2)
        items = self.client.call("FindByProperty", pb.FindByPropertyRequest(record_kind=1))
        self.assertEqual([i.body for i in items], [b"\x08", b"\x01"])
        acks = self.client.call("InsertStream", [pb.GraphRecord(body=b"a"), pb.GraphRecord()])
        self.assertEqual([(a.inserted, a.acknowledged) for a in acks], [(1, 3), (2, 0)])
        reply = self.client.call("BulkInsert", [pb.CreateRequest(body=b"x")])
        self.assertEqual((reply.inserted, reply.acknowledged), (1, 3))

    def test_raw_shapes_send_the_bytes_unchanged(self):
        c = self.client
        self.assertEqual(c.raw_server_stream("FindByProperty", b"\xff\x00"),
                         [b"\x12\x01\xff", b"\x12\x01\x00"])
        self.assertEqual(c.raw_client_stream("BulkInsert", [b"a", b"", b"\x80"]), b"\x08\x03\x10\x02")
        self.assertEqual(c.raw_bidi("InsertStream", [b"\x0a\xff", b""]),
                         [b"\x08\x01\x10\x02", b"\x08\x02"])

    def test_raw_call_reports_status_and_metadata(self):
        c = self.client
        out = c.raw_call("Fail", [b"\x00"])
        self.assertEqual(out.code, grpc.StatusCode.RESOURCE_EXHAUSTED.value[0])
        self.assertEqual(out.details, "rate limit exceeded")
        self.assertEqual(out.metadata_value("retry-after-ms"), "25")

        out = c.raw_call("NoSuchMethod", [b""])
        self.assertEqual(out.code, grpc.StatusCode.UNIMPLEMENTED.value[0])

        # A request stream of zero or two messages sent to any path.
        out = c.raw_call("BulkInsert", [], kind="client_stream")
        self.assertTrue(out.ok)
        self.assertEqual(out.replies, [b""])
        out = c.raw_call("InsertStream", [b"x", b"y"], kind="bidi")
        self.assertEqual(len(out.replies), 2)

        with self.assertRaises(ValueError):
            c.raw_call("Ping", [], kind="unary")

    def test_command_line_prints_the_outcome_as_json(self):
        import io
        import json
        from contextlib import redirect_stdout
        buf = io.StringIO()
        with redirect_stdout(buf):
            python_client._main([self.client.address, "FindByProperty", "server_stream",
                                 "0102", "--metadata", "x-orvanel-leader-term=3"])
        out = json.loads(buf.getvalue())
        self.assertEqual(out["code"], 0)
        self.assertEqual(out["replies"], ["120101", "120102"])


if __name__ == "__main__":
    unittest.main()
