"""Request frames, deadlines and reply framing over raw HTTP/2 against the real server: every
row states the status, its text and what was written. The raw client (python3-h2) sends
exactly the bytes of a row and reads whatever comes back, also while it is still sending."""

import struct
import time
import unittest
from email.utils import parsedate_to_datetime

import h2.settings

from raw_h2 import LIMIT, SERVICE, frame, raw_call
from server_process import Server, pb


def create(body=b"x"):
    return pb.CreateRequest(header=pb.RecordHeaderMsg(kind=1, valid_at=1000, invalid_at=2**63 - 1),
                            body=body).SerializeToString()


EOF_TEXT = "Unexpected EOF decoding stream."
FLAG1 = "protocol error: received message with compressed-flag but no grpc-encoding was specified"


def flag_text(flag):
    return ("protocol error: received message with invalid compression flag: %d (valid flags are 0 and 1), "
            "while sending request" % flag)


def enc(text):
    return "".join(c if c not in ' "#%<>?`{}' else "%%%02X" % ord(c) for c in text)


class Frames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from server_process import DataDir
        cls.data_dir = DataDir()
        cls.server = Server(cls.data_dir.path)
        cls.c = cls.server.client()

    @classmethod
    def tearDownClass(cls):
        cls.c.close()
        cls.server.close()
        cls.data_dir.cleanup()

    def records(self):
        return self.c.call("CountRecords", pb.CountRecordsRequest(kind=1)).count

    def test_frame_table(self):
        identity = [("grpc-encoding", "identity")]
        good = frame(create())
        rows = [
            # name, path, body, headers, trailers, (code, text), records written
            ("flag 0", "CreateRecord", good, (), None, (0, None), 1),
            ("flag 0 identity", "CreateRecord", good, identity, None, (0, None), 1),
            ("flag 1", "CreateRecord", frame(create(), 1), (), None, (13, FLAG1), 0),
            ("flag 1 identity", "CreateRecord", frame(create(), 1), identity, None, (13, FLAG1), 0),
            ("flag 2", "CreateRecord", frame(create(), 2), (), None, (13, flag_text(2)), 0),
            ("flag 2 identity", "CreateRecord", frame(create(), 2), identity, None, (13, flag_text(2)), 0),
            ("flag 255", "CreateRecord", frame(create(), 255), (), None, (13, flag_text(255)), 0),
            ("flag 255 identity", "CreateRecord", frame(create(), 255), identity, None, (13, flag_text(255)), 0),
            ("cut-off prefix", "CreateRecord", b"\x00\x00\x00", (), None, (13, EOF_TEXT), 0),
            ("cut-off unary message", "CreateRecord", good + frame(b"", length=10) + b"abcd", (), None,
             (13, EOF_TEXT), 0),
            ("cut-off client-stream message", "BulkInsert", good + good + frame(b"", length=10) + b"abcd", (), None,
             (13, EOF_TEXT), 0),
            ("second frame flag 2", "CreateRecord", good + frame(create(), 2), (), None, (13, flag_text(2)), 0),
            ("second frame over the limit", "CreateRecord", good + frame(b"", length=LIMIT + 1), (), None,
             (11, "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"), 0),
            ("client stream flag 2", "BulkInsert", good + frame(create(), 2), (), None, (13, flag_text(2)), 0),
            ("empty body", "CreateRecord", b"", (), None, (13, "Missing request message."), 0),
            ("trailers after a cut-off frame", "CreateRecord", good + b"\x00\x00", (), [("x-end", "1")], (0, None), 1),
            ("trailers alone", "CreateRecord", b"\x00\x00", (), [("x-end", "1")], (13, "Missing request message."), 0),
            ("gzip", "CreateRecord", good, [("grpc-encoding", "gzip")], None,
             (12, "Content is compressed with `gzip` which isn't supported"), 0),
            ("unknown path", "NoSuchMethod", good, (), None, (12, None), 0),
        ]
        for name, method, body, headers, trailers, (code, text), written in rows:
            with self.subTest(row=name):
                before = self.records()
                r = raw_call(self.server.address, SERVICE + method, body, headers, trailers=trailers)
                self.assertEqual(r.status(), (code, enc(text) if text else None))
                self.assertEqual(self.records() - before, written)
                if name == "gzip":
                    self.assertEqual(r.fields()["grpc-accept-encoding"], "identity")

    def test_a_prefix_over_the_limit_is_answered_while_the_body_is_open(self):
        for method in ("CreateRecord", "BulkInsert"):
            with self.subTest(method=method):
                r = raw_call(self.server.address, SERVICE + method, frame(b"", length=LIMIT + 1), end=False)
                self.assertTrue(r.ended_while_sending)
                self.assertEqual(r.status(), (11, enc("Error, decoded message length too large: found 4194305 "
                                                      "bytes, the limit is: 4194304 bytes")))

    def test_header_sets_of_a_success_a_status_reply_and_an_unknown_path(self):
        ok = raw_call(self.server.address, SERVICE + "Ping", frame(b""))
        self.assertEqual([k for k, _ in ok.head], [":status", "content-type", "date"])
        self.assertEqual(ok.head[1], ("content-type", "application/grpc"))
        self.assertEqual(ok.trailers, [("grpc-status", "0")])
        self.assertEqual(ok.data[:1], b"\x00")
        self.assertEqual(struct.unpack(">I", ok.data[1:5])[0], len(ok.data) - 5)
        refused = raw_call(self.server.address, SERVICE + "Ping", b"")
        self.assertEqual([k for k, _ in refused.head], [":status", "content-type", "grpc-status", "grpc-message",
                                                        "date"])
        self.assertEqual(refused.trailers, [])
        self.assertEqual(refused.fields()["grpc-message"], "Missing%20request%20message.")
        unknown = raw_call(self.server.address, "/other.Service/Ping", frame(b""))
        self.assertEqual(unknown.head[:3], [(":status", "200"), ("grpc-status", "12"),
                                           ("content-type", "application/grpc")])
        self.assertEqual([k for k, _ in unknown.head], [":status", "grpc-status", "content-type", "date"])
        for r in (ok, refused, unknown):
            date = parsedate_to_datetime(dict(r.head)["date"])
            self.assertLess(abs(date.timestamp() - time.time()), 120)

    def test_reply_frames_fit_the_peer_frame_size(self):
        body = bytes(range(256)) * 400  # 102,400 bytes: one reply message over several DATA frames
        rid = self.c.call("CreateRecord", pb.CreateRequest.FromString(create(body))).rid
        request = frame(pb.RidRequest(rid=rid).SerializeToString())
        for max_frame in (16384, 1 << 20):
            with self.subTest(max_frame=max_frame):
                r = raw_call(self.server.address, SERVICE + "LookupByRid", request,
                             settings={h2.settings.SettingCodes.MAX_FRAME_SIZE: max_frame})
                self.assertEqual(r.status(), (0, None))
                self.assertEqual(struct.unpack(">BI", r.data[:5]), (0, len(r.data) - 5))
                self.assertEqual(pb.GraphRecord.FromString(r.data[5:]).body, body)
                self.assertLessEqual(max(r.data_frames), max_frame)
                if max_frame > 16384:
                    self.assertGreater(max(r.data_frames), 16384, "a peer that allows larger frames gets them")

    def test_deadline_units(self):
        # A body kept open: the call never starts, so the deadline is the only way it ends.
        for value in ("1n", "1u", "+1m", "20m"):
            with self.subTest(timeout=value):
                r = raw_call(self.server.address, SERVICE + "Ping", frame(b""), [("grpc-timeout", value)], end=False)
                self.assertEqual(r.status(), (1, "Timeout%20expired"))
                self.assertEqual(r.trailers, [])  # a trailers-only reply
        # Long units and malformed values leave an ordinary call alone.
        for value in ("1H", "1M", "1S", "123456789S", "5x", "S"):
            with self.subTest(timeout=value):
                r = raw_call(self.server.address, SERVICE + "Ping", frame(b""), [("grpc-timeout", value)])
                self.assertEqual(r.status(), (0, None))


if __name__ == "__main__":
    unittest.main()
