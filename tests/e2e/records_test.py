"""The served RPCs end to end against the real binary, over a data folder and in memory:
records of every kind created, read back and counted, transactions, databases, and the
statuses a client sees on refusals. One set of cases; where the engines answer differently,
each class states its own answer."""

import struct
import unittest

from server_process import OPEN, Server, SharedServerCase, code_of, pb, temp_data_dir


def header(kind, valid_at=1000, invalid_at=OPEN, **kw):
    return pb.RecordHeaderMsg(kind=kind, valid_at=valid_at, invalid_at=invalid_at, **kw)


def prop(key, **value):
    return pb.Property(key=key, value=pb.PropertyValue(**value))


class RecordCases:
    """The cases; each engine's class names its own answers where the engines differ."""

    def create(self, request):
        return self.c.call("CreateRecord", request).rid

    def test_records_of_every_kind_read_back_and_counted(self):
        vector = struct.pack("<64f", *[i / 64 for i in range(64)])
        made = [
            (pb.CreateRequest(header=header(1, schema_ver=70000, flags=0x1F0), body=b"node",
                              properties=[prop("name", string_value="ada"), prop("age", int_value=-7),
                                          prop("w", double_value=0.5), prop("ok", bool_value=True),
                                          prop("raw", bytes_value=b"\x00\x01"),
                                          prop("none", null_value=pb.PropertyNull())])),
            (pb.CreateRequest(header=header(2), body=b"edge", properties=[prop("type", string_value="knows")])),
            (pb.CreateRequest(header=header(3), body=b"segment")),
            (pb.CreateRequest(header=header(4, episode_id=9), body=b"episode")),
            (pb.CreateRequest(header=header(5), body=vector)),
        ]
        before = [self.c.call("CountRecords", pb.CountRecordsRequest(kind=k)).count for k in range(1, 6)]
        for request in made:
            rid = self.create(request)
            self.assertEqual(rid >> 48, self.bucket_of(request.header.kind))
            got = self.c.call("LookupByRid", pb.RidRequest(rid=rid))
            self.assertEqual(got.header.rid, rid)
            self.assertEqual(got.header.kind, request.header.kind)
            self.assertEqual(got.header.valid_at, 1000)
            self.assertEqual(got.header.invalid_at, OPEN)
            self.assertEqual(got.body, request.body)
            self.assertEqual(list(got.properties), list(request.properties))
        node = self.c.call("LookupByRid", pb.RidRequest(rid=self.create(made[0])))
        self.assertEqual((node.header.schema_ver, node.header.flags), (70000 & 0xFFFF, 0xF0))
        after = [self.c.call("CountRecords", pb.CountRecordsRequest(kind=k)) for k in range(1, 6)]
        self.assertEqual([a.count - b for a, b in zip(after, before)], [2, 1, 1, 1, 1])
        self.assertEqual({a.source for a in after}, {1})
        by_name = self.c.call("CountRecords", pb.CountRecordsRequest(
            kind=1, filter=pb.CountFilter(property_key="name", property_value=pb.PropertyValue(string_value="ada"))))
        self.assertEqual((by_name.count, by_name.source), (2, 2))

    def test_lookup_respects_validity_and_absence(self):
        rid = self.create(pb.CreateRequest(header=header(1, valid_at=100, invalid_at=200)))
        self.assertEqual(self.c.call("LookupByRid", pb.RidRequest(rid=rid, as_of_micros=100)).header.rid, rid)
        self.assertEqual(self.c.call("LookupByRid", pb.RidRequest(rid=rid, as_of_micros=199)).header.rid, rid)
        for as_of in (0, 200, 99):
            self.assertEqual(code_of(lambda: self.c.call("LookupByRid", pb.RidRequest(rid=rid, as_of_micros=as_of))),
                             (5, "rid %d" % rid))
        absent = (7 << 48) | 12345
        self.assertEqual(code_of(lambda: self.c.call("LookupByRid", pb.RidRequest(rid=absent))), (5, "rid %d" % absent))

    def test_engine_record_not_found_reaches_the_client(self):
        absent = (0 << 48) | 987654
        self.assertEqual(code_of(lambda: self.c.call("UpdateRecord", pb.UpdateRequest(rid=absent, body=b"x"))),
                         (5, "record not found: Rid(#0:987654)"))

    def test_conversion_refusals(self):
        cases = [
            (pb.CreateRequest(properties=[prop("", string_value="x")]), "header required"),
            (pb.CreateRequest(header=header(0)), "bad kind 0"),
            (pb.CreateRequest(header=header(6)), "bad kind 6"),
            (pb.CreateRequest(header=header(1), properties=[pb.Property(key="a"), prop("", int_value=1)]),
             "Property.value field is required"),
        ]
        for request, text in cases:
            self.assertEqual(code_of(lambda: self.c.call("CreateRecord", request)), (3, text))
        self.assertEqual(code_of(lambda: self.c.call("CountRecords", pb.CountRecordsRequest(
            kind=1, filter=pb.CountFilter(property_key="k")))), (3, "CountFilter.property_value is required"))
        self.assertEqual(code_of(lambda: self.c.call("CountRecords", pb.CountRecordsRequest(kind=9))),
                         (3, "bad kind 9"))

    def test_properties_on_a_segment(self):
        request = pb.CreateRequest(header=header(3), properties=[prop("k", int_value=1)])
        self.check_segment_properties(request)

    def test_ping_and_server_info(self):
        reply = self.c.call("Ping", pb.PingRequest(client_protocol_major=1))
        self.assertEqual((reply.server_version, reply.git_sha, reply.server_protocol_major), ("0.1.0", "unknown", 1))
        self.assertEqual(code_of(lambda: self.c.call("Ping", pb.PingRequest(client_protocol_major=2))),
                         (9, "protocol major mismatch: client=2 server=1"))
        first = self.c.call("GetServerInfo", pb.EmptyRequest())
        second = self.c.call("GetServerInfo", pb.EmptyRequest())
        self.assertEqual((first.version, first.engine), ("0.1.0", self.engine))
        self.assertLessEqual(first.uptime_ms, second.uptime_ms)

    def test_databases(self):
        self.assertIn("default", self.c.call("ListDatabases", pb.EmptyRequest()).names)
        self.assertTrue(self.c.call("CreateDatabase", pb.DatabaseName(name="side_db")).ok)
        self.assertIn("side_db", self.c.call("ListDatabases", pb.EmptyRequest()).names)
        self.check_database_rules()
        self.assertNotIn("side_db", self.c.call("ListDatabases", pb.EmptyRequest()).names)

    def test_transport_statuses(self):
        unknown = self.c.raw_call("/orvanel.v1.Orvanel/NoSuchMethod", [b""])
        self.assertEqual((unknown.code, unknown.details), (12, ""))
        malformed = self.c.raw_call("CreateRecord", [b"\x0a\x05\x30"])  # header longer than the message
        self.assertEqual(malformed.code, 13)
        self.assertTrue(malformed.details.startswith("failed to decode"), malformed.details)
        too_big = self.c.raw_call("CreateRecord", [b"\x12\x80\x80\x80\x02" + bytes(4 * 1024 * 1024 - 4)])
        self.assertEqual(len(b"\x12\x80\x80\x80\x02") + 4 * 1024 * 1024 - 4, 4 * 1024 * 1024 + 1)
        self.assertEqual(too_big.code, 11)


class FileEngineRecordsTest(RecordCases, SharedServerCase):
    engine = "real"

    def bucket_of(self, kind):
        return kind

    def check_segment_properties(self, request):
        code, text = code_of(lambda: self.create(request))
        self.assertEqual(code, 3)
        self.assertTrue(text.startswith("codec: "), text)

    def check_database_rules(self):
        self.assertEqual(code_of(lambda: self.c.call("CreateDatabase", pb.DatabaseName(name="side_db"))),
                         (3, "codec: database `side_db` already exists"))
        self.assertEqual(code_of(lambda: self.c.call("CreateDatabase", pb.DatabaseName(name=""))),
                         (3, "codec: database name must be 1..=64 chars"))
        self.assertTrue(self.c.call("DropDatabase", pb.DatabaseName(name="side_db")).ok)
        self.assertEqual(code_of(lambda: self.c.call("DropDatabase", pb.DatabaseName(name="side_db"))),
                         (3, "codec: database `side_db` not found"))

    def test_begin_commit_rollback(self):
        with Server(temp_data_dir(self)) as server, server.client() as c:
            count = lambda: c.call("CountRecords", pb.CountRecordsRequest(kind=1)).count  # noqa: E731
            self.assertEqual(c.call("BeginTransaction", pb.EmptyRequest()).rid, 1)  # the tx id
            self.assertEqual(code_of(lambda: c.call("BeginTransaction", pb.EmptyRequest())),
                             (3, "codec: concurrent transactions not supported; commit or rollback the open tx first"))
            c.call("CreateRecord", pb.CreateRequest(header=header(1)))
            self.assertEqual(count(), 0)  # held in the transaction
            self.assertTrue(c.call("CommitTransaction", pb.TxHandle(tx_id=999)).ok)
            self.assertEqual(count(), 1)
            self.assertEqual(c.call("BeginTransaction", pb.EmptyRequest()).rid, 2)
            c.call("CreateRecord", pb.CreateRequest(header=header(1)))
            self.assertTrue(c.call("RollbackTransaction", pb.TxHandle()).ok)
            self.assertEqual(count(), 1)
            self.assertTrue(c.call("CommitTransaction", pb.TxHandle()).ok)  # none open
            self.assertTrue(c.call("RollbackTransaction", pb.TxHandle()).ok)


    def test_a_provisional_id_from_before_a_restart_names_nothing(self):
        data = temp_data_dir(self)
        for stop in ("kill", "interrupt"):
            with self.subTest(stop=stop):
                with Server(data) as server, server.client() as a:
                    a.call("BeginTransaction", pb.EmptyRequest())
                    stale = a.call("CreateRecord", pb.CreateRequest(header=header(1))).rid
                    a.call("CommitTransaction", pb.TxHandle())
                    before = a.call("CountRecords", pb.CountRecordsRequest(kind=1)).count
                    server.kill() if stop == "kill" else self.assertEqual(server.interrupt(), 0)
                with Server(data) as server, server.client() as b:
                    b.call("BeginTransaction", pb.EmptyRequest())
                    self.assertNotEqual(b.call("CreateRecord", pb.CreateRequest(header=header(1))).rid, stale)
                    self.assertEqual(code_of(lambda: b.call("DeleteRecord", pb.DeleteRequest(rid=stale)))[0], 5)
                    b.call("CommitTransaction", pb.TxHandle())
                    self.assertEqual(b.call("CountRecords", pb.CountRecordsRequest(kind=1)).count, before + 1)
                    self.assertEqual(server.interrupt(), 0)

class InMemoryRecordsTest(RecordCases, SharedServerCase):
    """The server without --data-dir."""
    engine = "mock"
    in_memory = True

    def bucket_of(self, kind):
        return 0

    def check_segment_properties(self, request):
        rid = self.create(request)
        got = self.c.call("LookupByRid", pb.RidRequest(rid=rid))
        self.assertEqual(list(got.properties), list(request.properties))

    def check_database_rules(self):
        # Any name, listed once; dropping removes every equal entry, and an absent one is no error.
        names = lambda: list(self.c.call("ListDatabases", pb.EmptyRequest()).names)  # noqa: E731
        self.assertTrue(self.c.call("CreateDatabase", pb.DatabaseName(name="side_db")).ok)
        self.assertEqual(names().count("side_db"), 1)
        self.assertTrue(self.c.call("CreateDatabase", pb.DatabaseName(name="")).ok)
        self.assertIn("", names())
        for name in ("side_db", "side_db", ""):
            self.assertTrue(self.c.call("DropDatabase", pb.DatabaseName(name=name)).ok)

    def test_rids_count_from_one_across_kinds(self):
        with Server(None) as server, server.client() as c:
            rids = [c.call("CreateRecord", pb.CreateRequest(header=header(k))).rid for k in (2, 1, 5)]
            self.assertEqual(rids, [1, 2, 3])
            c.call("DeleteRecord", pb.DeleteRequest(rid=2))
            c.call("DeleteRecord", pb.DeleteRequest(rid=2))
            self.assertEqual(c.call("CountRecords", pb.CountRecordsRequest(kind=1)).count, 0)
            self.assertEqual(code_of(lambda: c.call("UpdateRecord", pb.UpdateRequest(rid=2, body=b"x"))),
                             (5, "record not found: Rid(#0:2)"))
            c.call("UpdateRecord", pb.UpdateRequest(rid=3, body=b"new"))
            got = c.call("LookupByRid", pb.RidRequest(rid=3))
            self.assertEqual((got.body, got.header.valid_at), (b"new", 1000))  # the header stays

    def test_transactions_hold_nothing(self):
        with Server(None) as server, server.client() as c:
            count = lambda: c.call("CountRecords", pb.CountRecordsRequest(kind=1)).count  # noqa: E731
            self.assertEqual(c.call("BeginTransaction", pb.EmptyRequest()).rid, 1)
            self.assertEqual(c.call("BeginTransaction", pb.EmptyRequest()).rid, 2)
            c.call("CreateRecord", pb.CreateRequest(header=header(1)))
            self.assertEqual(count(), 1)  # written at once
            self.assertTrue(c.call("RollbackTransaction", pb.TxHandle(tx_id=1)).ok)
            self.assertEqual(count(), 1)
            self.assertTrue(c.call("CommitTransaction", pb.TxHandle(tx_id=999)).ok)


if __name__ == "__main__":
    unittest.main(verbosity=2)
